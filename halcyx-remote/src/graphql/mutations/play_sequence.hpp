// The mutation that starts playing a sequence of a project.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "graphql.hpp"

namespace halcyx::graphql::mutations {

namespace play_sequence {

// Names a project by its path; sent under the JSON key projectPath.
struct PlaySequenceInput {
    std::string project_path;

    static constexpr std::string_view record_name = "PlaySequenceInput";
    static constexpr auto fields() { return std::tuple{json::field("projectPath", &PlaySequenceInput::project_path)}; }
};

// Wraps the input under "input" to match the document's $input: PlaySequenceInput! variable.
struct Variables {
    PlaySequenceInput input;

    static constexpr std::string_view record_name = "Variables";
    static constexpr auto fields() { return std::tuple{json::field("input", &Variables::input)}; }
};

// The id the gateway returns for the played sequence; the document selects nothing else.
struct PlayedSequence {
    std::string id;

    static constexpr std::string_view record_name = "PlaySequencePlaySequence";
    static constexpr auto fields() { return std::tuple{json::field("id", &PlayedSequence::id)}; }
};

// playSequence is not optional, so when the gateway nulls it after a failure the read fails and
// decode_response returns the reply's errors instead, or a decode error if there are none.
struct ResponseData {
    PlayedSequence play_sequence;

    static constexpr std::string_view record_name = "ResponseData";
    static constexpr auto fields() { return std::tuple{json::field("playSequence", &ResponseData::play_sequence)}; }
};

}  // namespace play_sequence

struct PlaySequence {
    using Variables = play_sequence::Variables;
    using ResponseData = play_sequence::ResponseData;

    static constexpr std::string_view document =
        "mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n";
};

}  // namespace halcyx::graphql::mutations
