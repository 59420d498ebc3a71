// The documents the benchmark sends, as the clients send them; shared by its gateway and raw client.
#pragma once

#include <string_view>

constexpr std::string_view system_info_document =
    "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";
constexpr std::string_view scripts_document = "query Scripts { scripts { path status } }";
constexpr std::string_view cues_document =
    "query Cues { cues { id path name status level position tags meta { universe channel enabled note } } }";
