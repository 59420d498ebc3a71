// Display texts of the library's errors.
#include "error.hpp"

#include "json/debug.hpp"

namespace halcyx {

using json::debug_list;
using json::debug_option;

// Builds the one-line text by nesting debug_list and debug_option calls, each callback appending
// to the same out string; locations and path print as Some([...]) or None through debug_option.
std::string debug_errors(const std::vector<graphql::GraphQLError>& errors) {
    std::string out;
    debug_list(out, errors, [&](const graphql::GraphQLError& e) {
        out += "Error { message: ";
        json::debug_quote(out, e.message);
        out += ", locations: ";
        debug_option(out, e.locations, [&](const auto& locations) {
            debug_list(out, locations, [&](const graphql::GraphQLLocation& l) {
                out += "Location { line: " + std::to_string(l.line) +
                       ", column: " + std::to_string(l.column) + " }";
            });
        });
        out += ", path: ";
        debug_option(out, e.path, [&](const auto& path) {
            debug_list(out, path, [&](const graphql::GraphQLPathFragment& p) {
                // A path step holds either a key or an index; a key prints quoted, as Key("user"),
                // and an index bare, as Index(0).
                if (const auto* key = std::get_if<std::string>(&p.step)) {
                    out += "Key(";
                    json::debug_quote(out, *key);
                    out += ')';
                } else {
                    out += "Index(" + std::to_string(std::get<std::int32_t>(p.step)) + ")";
                }
            });
        });
        out += ", extensions: ";
        debug_option(out, e.extensions, [&](const json::Object& x) { json::debug_object(out, x); });
        out += " }";
    });
    return out;
}

std::string HalcyxError::display() const {
    // Only the variant picks the text, not kind_: a generic error of kind NoData still shows its
    // bare text, and a communication error shows only its text, not the HTTP status or body.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CommunicationError>) return "Communication error: " + e.text;
            else if constexpr (std::is_same_v<T, GenericError>) return e.text;
            else return "GraphQL errors: " + debug_errors(e.errors);
        },
        v_);
}

std::string_view kind_name(HalcyxError::Kind kind) {
    using K = HalcyxError::Kind;
    switch (kind) {
    case K::Communication: return "communication";
    case K::Generic: return "generic";
    case K::GraphQL: return "graphql";
    case K::NoResponse: return "no_response";
    case K::SessionLost: return "session_lost";
    case K::Gateway: return "gateway";
    case K::Decode: return "decode";
    case K::NoData: return "no_data";
    case K::Json: return "json";
    case K::Internal: return "internal";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast, which gets
    // "generic".
    return "generic";
}

}  // namespace halcyx
