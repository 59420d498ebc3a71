// Failure texts shared by every record reader.
#include "json/record.hpp"

#include "json/debug.hpp"

namespace halcyx::json {

// Names the found value as failure texts quote it: numbers go through write() between backticks,
// so a Signed -3 gives "integer `-3`" and the double 1.5 gives "floating point `1.5`"; strings are
// quoted by debug_quote.
std::string unexpected(const Value& v) {
    std::string out;
    switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
        out = "integer `";
        write(out, v);
        out += '`';
        return out;
    case Value::Kind::Double:
        out = "floating point `";
        write(out, v);
        out += '`';
        return out;
    case Value::Kind::String:
        out = "string ";
        debug_quote(out, v.as_string());
        return out;
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    }
    return out;
}

// For example, a null where a string is wanted gives "invalid type: null, expected a string".
std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace halcyx::json
