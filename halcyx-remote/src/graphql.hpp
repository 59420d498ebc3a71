// The GraphQL standard's request and response records, and the typed-operation model: an
// operation knows its document, renders its variables as a JSON object and decodes the raw
// response of its reply into its own response record.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/tape.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace halcyx::graphql {

struct GraphQLLocation {
    std::int32_t line = 0;
    std::int32_t column = 0;

    static constexpr std::string_view record_name = "Location";
    static constexpr auto fields() {
        return std::tuple{json::field("line", &GraphQLLocation::line),
                          json::field("column", &GraphQLLocation::column)};
    }
    friend bool operator==(const GraphQLLocation&, const GraphQLLocation&) = default;
};

// One step of an error's path: a key (field name or alias) or a list index.
struct GraphQLPathFragment {
    std::variant<std::string, std::int32_t> step;

    static json::ReadFailure read_json(const json::Value& v, GraphQLPathFragment& out,
                                       const json::ReadOptions&);
    json::Value to_json() const;
    friend bool operator==(const GraphQLPathFragment&, const GraphQLPathFragment&) = default;
};

struct GraphQLError {
    std::string message;
    std::optional<std::vector<GraphQLLocation>> locations;
    std::optional<std::vector<GraphQLPathFragment>> path;
    std::optional<json::Object> extensions;

    static constexpr std::string_view record_name = "Error";
    static constexpr auto fields() {
        return std::tuple{json::field("message", &GraphQLError::message),
                          json::field("locations", &GraphQLError::locations),
                          json::field("path", &GraphQLError::path),
                          json::field("extensions", &GraphQLError::extensions)};
    }
    friend bool operator==(const GraphQLError&, const GraphQLError&) = default;
};

// Writes an error as the four members message, locations, path, extensions in that order,
// absent ones as null.
void write_error(std::string& out, const GraphQLError& error);

template <class Data>
struct GraphQLResponseBody {
    std::optional<Data> data;
    std::optional<std::vector<GraphQLError>> errors;
    std::optional<json::Object> extensions;

    static constexpr std::string_view record_name = "Response";
    static constexpr auto fields() {
        return std::tuple{json::field("data", &GraphQLResponseBody::data),
                          json::field("errors", &GraphQLResponseBody::errors),
                          json::field("extensions", &GraphQLResponseBody::extensions)};
    }
};

// A response as received. A caller that asked for its data as text gets `data_text` instead of
// `data`: the data's compact JSON text, exactly as writing `data` would give it; one that asked
// for a tape gets `data_tape` (members as they came, integers of any size exact), held by
// pointer so that a reply item stays small.
struct RawResponse : GraphQLResponseBody<json::Value> {
    std::optional<std::string> data_text;
    std::shared_ptr<json::Tape> data_tape;
};

template <class Variables>
struct GraphQLRequestBody {
    std::string_view query;
    Variables variables;
};

// A JSON decoding failure of a typed reply: the reader's message.
struct DecodeError {
    std::string message;
};

// What the client's typed request path needs of an operation.
template <class Op>
concept GraphQLOperation = requires(const Op& op, RawResponse raw) {
    typename Op::Response;
    { op.get_document() } -> std::convertible_to<std::string_view>;
    { op.get_variables() } -> std::same_as<json::Value>;
    { op.decode(std::move(raw)) } -> std::same_as<Result<typename Op::Response, DecodeError>>;
};

// An operation type Q carries no data and supplies Q::Variables, Q::ResponseData and
// Q::document.
template <class Q>
class QueryOperation {
public:
    using Response = GraphQLResponseBody<typename Q::ResponseData>;

    explicit QueryOperation(typename Q::Variables variables) : inner{Q::document, std::move(variables)} {}

    std::string_view get_document() const { return inner.query; }

    json::Value get_variables() const {
        json::Value v = json::to_value(inner.variables);
        return v.is_object() ? v : json::Value(json::Object{});
    }

    // The response with its data read into the operation's record; errors and extensions kept.
    Result<Response, DecodeError> decode(RawResponse response) const { return decode_response(std::move(response)); }
    static Result<Response, DecodeError> decode_response(RawResponse response) {
        Response typed;
        if (response.data) {
            typename Q::ResponseData data{};
            if (auto failure = json::read(*response.data, data)) {
                // A gateway that fails an operation names its field null and says why in
                // `errors`: those errors are the caller's answer, not that null did not fit.
                if (!response.errors || response.errors->empty()) return fail(DecodeError{*failure});
            } else {
                typed.data = std::move(data);
            }
        }
        typed.errors = std::move(response.errors);
        typed.extensions = std::move(response.extensions);
        return typed;
    }

    GraphQLRequestBody<typename Q::Variables> inner;
};

}  // namespace halcyx::graphql
