// The gateway protocol's JSON envelopes: one outbound request kind and one reply kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graphql.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace halcyx::protocol {

// The request envelope, tag "graphql". Texts are borrowed while it is encoded.
struct MessageToGateway {
    struct GraphQL {
        std::string_view auth_token;
        std::uint64_t request_id = 0;
        std::string_view document;
        json::Value variable_values;
    };
    GraphQL graphql;
};

// Where the token stands inside an encoded envelope, so diagnostics can leave it out.
struct EncodedEnvelope {
    std::string text;
    std::size_t token_offset = 0;
    std::size_t token_length = 0;
};

EncodedEnvelope encode(const MessageToGateway& message);

// The reply envelope, tag "graphql_response".
struct MessageFromGateway {
    struct GraphQLResponse {
        std::uint64_t request_id = 0;
        std::optional<graphql::RawResponse> data;
        std::optional<std::string> error;
    };
    GraphQLResponse graphql_response;
};

struct DecodeSettings {
    // The text arrived as a WebSocket text message, whose UTF-8 has been checked already.
    bool valid_utf8 = false;
    // The response's data is wanted as text (RawResponse::data_text), not as a value.
    bool data_as_text = false;
    // The response's data is wanted on a tape (RawResponse::data_tape), not as a value: taken
    // before data_as_text.
    bool data_as_tape = false;
    // A reply of the usual shape is read without building the envelope itself as a value; false
    // reads every reply the general way (the result is the same: tests compare the two).
    bool usual_shape_first = true;
};

// The forms in which a caller may take a response's data: a value, its text, or a tape.
enum class DataForm : std::uint8_t { Value, Text, Tape };

Result<MessageFromGateway, json::ReadError> decode(std::string_view text, DecodeSettings settings = {});

}  // namespace halcyx::protocol
