// The session metadata carried in the opening handshake.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyx::session {

struct Metadata {
    std::string_view session_type = "graphql";
    std::optional<std::string> description;
};

// {"session_type":"graphql"} or {"session_type":"graphql","description":"..."}.
std::string encode(const Metadata& metadata);

}  // namespace halcyx::session
