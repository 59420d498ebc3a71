// The outcome of starting or stopping a script.
#pragma once

#include <cstdint>
#include <optional>

namespace halcyx {

enum class ScriptStatus : std::uint8_t { LOADED = 0, RUNNING = 1, ERROR = 2 };

struct Script {
    std::optional<ScriptStatus> status;
};

}  // namespace halcyx
