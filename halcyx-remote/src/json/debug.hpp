// Debug renderings for diagnostics and error texts: quoted strings with escapes, and JSON
// values as Null, Bool(..), Number(..), String(".."), Array [..], Object {..}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace halcyx::json {

void debug_quote(std::string& out, std::string_view text);
// The same escapes without the quotes around the text (nor for the quotes within it): for texts
// a peer supplies that become part of an error text or a log record.
void debug_escape(std::string& out, std::string_view text);
inline std::string escaped(std::string_view text) {
    std::string out;
    debug_escape(out, text);
    return out;
}
void debug_value(std::string& out, const Value& value);
// Entries of an object as {"key": <value>, ...}.
void debug_object(std::string& out, const Object& object);

inline std::string quoted(std::string_view text) {
    std::string out;
    debug_quote(out, text);
    return out;
}

// A list as [a, b, ...], each item written by each(item).
template <class T, class F>
void debug_list(std::string& out, const std::vector<T>& items, F&& each) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        each(item);
    }
    out += ']';
}

// An optional as None or Some(..), the value written by some(value).
template <class T, class F>
void debug_option(std::string& out, const std::optional<T>& value, F&& some) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    some(*value);
    out += ')';
}

}  // namespace halcyx::json
