// The query that reads the remote system's identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "graphql.hpp"

namespace halcyx::graphql::queries {

namespace basic_system_info {

struct Variables {
    static constexpr std::string_view record_name = "Variables";
    static constexpr auto fields() { return std::tuple{}; }
};

struct BasicSystemInfoSystem {
    std::string serial;
    std::string version;
    std::optional<std::string> name;

    static constexpr std::string_view record_name = "BasicSystemInfoSystem";
    static constexpr auto fields() {
        return std::tuple{json::field("serial", &BasicSystemInfoSystem::serial),
                          json::field("version", &BasicSystemInfoSystem::version),
                          json::field("name", &BasicSystemInfoSystem::name)};
    }
};

struct ResponseData {
    BasicSystemInfoSystem system;

    static constexpr std::string_view record_name = "ResponseData";
    static constexpr auto fields() { return std::tuple{json::field("system", &ResponseData::system)}; }
};

}  // namespace basic_system_info

struct BasicSystemInfo {
    using Variables = basic_system_info::Variables;
    using ResponseData = basic_system_info::ResponseData;

    static constexpr std::string_view document =
        "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";

    static GraphQLRequestBody<Variables> build_query(Variables variables) { return {document, variables}; }
};

}  // namespace halcyx::graphql::queries
