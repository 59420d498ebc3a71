// The library's error: what connect and every facade operation report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graphql.hpp"

namespace halcyx {

class HalcyxError {
public:
    // What a program can act on: the cause behind the text, finer than the variant (a client
    // failure and an unusable URL are both generic errors). The names are in kind_name().
    enum class Kind {
        Communication,  // connecting or the opening handshake failed
        Generic,        // the URL, token or description given to connect cannot be used
        GraphQL,        // the reply carried GraphQL errors
        NoResponse,     // the session ended while the call waited, or the reply held nothing
        SessionLost,    // the session had already ended when the call was made
        Gateway,        // the gateway answered with its own error text
        Decode,         // the reply's data did not fit the operation
        NoData,         // the reply had neither errors nor the data the operation returns
        Json,           // a JSON text given to a call could not be read
        Internal,       // the call failed in the module itself (out of memory, an unexpected fault)
    };

    struct CommunicationError {
        std::string text;
        // When the gateway refused the opening handshake: the HTTP status it answered with and
        // the start of its body (it often says why: an expired token, a wrong secret).
        std::optional<int> http_status;
        std::optional<std::string> http_body;
    };
    struct GenericError {
        std::string text;
    };
    struct GraphQLErrors {
        std::vector<graphql::GraphQLError> errors;
        // The data that came with the errors, for a caller that takes data on a tape (else none).
        std::shared_ptr<const json::Tape> data = nullptr;
    };

    HalcyxError(CommunicationError e, Kind kind = Kind::Communication) : v_(std::move(e)), kind_(kind) {}
    HalcyxError(GenericError e, Kind kind = Kind::Generic) : v_(std::move(e)), kind_(kind) {}
    HalcyxError(GraphQLErrors e) : v_(std::move(e)), kind_(Kind::GraphQL) {}

    static HalcyxError communication(std::string text, Kind kind = Kind::Communication) {
        return {CommunicationError{std::move(text), std::nullopt, std::nullopt}, kind};
    }
    static HalcyxError generic(std::string text, Kind kind = Kind::Generic) {
        return {GenericError{std::move(text)}, kind};
    }

    const auto& variant() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    Kind kind() const { return kind_; }

    // The text users read.
    std::string display() const;

private:
    std::variant<CommunicationError, GenericError, GraphQLErrors> v_;
    Kind kind_;
};

// "communication", "generic", "graphql", "no_response", "session_lost", "gateway", "decode",
// "no_data", "json", "internal".
std::string_view kind_name(HalcyxError::Kind kind);

// One-line rendering of a GraphQL error list:
// [Error { message: "..", locations: Some([Location { line: 1, column: 9 }]), path: None, extensions: None }]
std::string debug_errors(const std::vector<graphql::GraphQLError>& errors);

// What an operation yields when its wait for its turn was cancelled.
inline constexpr std::string_view cancelled_text = "operation cancelled";

}  // namespace halcyx
