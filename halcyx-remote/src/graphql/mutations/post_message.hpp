// The mutation that posts a JSON message on a named channel.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "graphql.hpp"

namespace halcyx::graphql::mutations {

namespace post_message {

struct PostMessageInput {
    std::string channel;
    json::Value message;

    static constexpr std::string_view record_name = "PostMessageInput";
    static constexpr auto fields() {
        return std::tuple{json::field("channel", &PostMessageInput::channel),
                          json::field("message", &PostMessageInput::message)};
    }
};

struct Variables {
    PostMessageInput input;

    static constexpr std::string_view record_name = "Variables";
    static constexpr auto fields() { return std::tuple{json::field("input", &Variables::input)}; }
};

// The mutation selects nothing: any object is accepted and its members skipped.
struct ResponseData {
    static constexpr std::string_view record_name = "ResponseData";
    static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace post_message

struct PostMessage {
    using Variables = post_message::Variables;
    using ResponseData = post_message::ResponseData;

    static constexpr std::string_view document =
        "mutation PostMessage($input: PostMessageInput!) {\n   postMessage(input: $input) }\n";
};

}  // namespace halcyx::graphql::mutations
