// The query that reads the remote system's identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "graphql.hpp"

namespace halcyx::graphql::queries {

namespace basic_system_info {

// The query takes no arguments, so this record has no members to send.
struct Variables {
    static constexpr std::string_view record_name = "Variables";
    static constexpr auto fields() { return std::tuple{}; }
};

// name is optional, so an absent or null name reads as empty; serial and version are plain
// strings.
struct System {
    std::string serial;
    std::string version;
    std::optional<std::string> name;

    static constexpr std::string_view record_name = "BasicSystemInfoSystem";
    static constexpr auto fields() {
        return std::tuple{json::field("serial", &System::serial),
                          json::field("version", &System::version),
                          json::field("name", &System::name)};
    }
};

// system is not optional: a null system does not fit, and decode_response then keeps the reply's
// errors, or fails with a decode error when there are none.
struct ResponseData {
    System system;

    static constexpr std::string_view record_name = "ResponseData";
    static constexpr auto fields() { return std::tuple{json::field("system", &ResponseData::system)}; }
};

}  // namespace basic_system_info

struct BasicSystemInfo {
    using Variables = basic_system_info::Variables;
    using ResponseData = basic_system_info::ResponseData;

    // Selects exactly the three fields System reads.
    static constexpr std::string_view document =
        "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";
};

}  // namespace halcyx::graphql::queries
