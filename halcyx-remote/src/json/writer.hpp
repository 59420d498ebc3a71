// Compact JSON text: members in key order, the escapes JSON requires and no others,
// integers as read, floats in the shortest form that reads back (always with a fraction or
// an exponent).
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace halcyx::json {

void write(std::string& out, const Value& value);
void write_string(std::string& out, std::string_view text);
void write_unsigned(std::string& out, std::uint64_t u);
void write_signed(std::string& out, std::int64_t i);
void write_double(std::string& out, double d);

inline std::string to_string(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace halcyx::json
