// The library's error: what connect and every facade operation report.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "graphql.hpp"

namespace halcyx {

class HalcyxError {
public:
    struct CommunicationError {
        std::string text;
    };
    struct GenericError {
        std::string text;
    };
    struct GraphQLErrors {
        std::vector<graphql::GraphQLError> errors;
    };

    HalcyxError(CommunicationError e) : v_(std::move(e)) {}
    HalcyxError(GenericError e) : v_(std::move(e)) {}
    HalcyxError(GraphQLErrors e) : v_(std::move(e)) {}

    static HalcyxError communication(std::string text) { return CommunicationError{std::move(text)}; }
    static HalcyxError generic(std::string text) { return GenericError{std::move(text)}; }

    const auto& variant() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // The text users read.
    std::string display() const;

private:
    std::variant<CommunicationError, GenericError, GraphQLErrors> v_;
};

// One-line rendering of a GraphQL error list:
// [Error { message: "..", locations: Some([Location { line: 1, column: 9 }]), path: None, extensions: None }]
std::string debug_errors(const std::vector<graphql::GraphQLError>& errors);

}  // namespace halcyx
