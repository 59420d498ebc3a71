// Debug renderings for diagnostics and error texts: quoted strings with escapes, and JSON
// values as Null, Bool(..), Number(..), String(".."), Array [..], Object {..}.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace halcyx::json {

void debug_quote(std::string& out, std::string_view text);
void debug_value(std::string& out, const Value& value);
// Entries of an object as {"key": <value>, ...}.
void debug_object(std::string& out, const Object& object);

inline std::string quoted(std::string_view text) {
    std::string out;
    debug_quote(out, text);
    return out;
}

}  // namespace halcyx::json
