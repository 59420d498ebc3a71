// GraphQL error paths and the JSON form of an error.
#include "graphql.hpp"

#include "json/writer.hpp"

namespace halcyx::graphql {

// A string becomes a key step, and an integer that json::read accepts as int32 becomes an index
// step; anything else yields the failure text. Returning nullopt means success.
json::ReadFailure GraphQLPathFragment::read_json(const json::Value& v, GraphQLPathFragment& out,
                                                 const json::ReadOptions& options) {
    if (v.is_string()) {
        out.step = v.as_string();
        return std::nullopt;
    }
    std::int32_t index = 0;
    if (v.is_integer() && !json::read(v, index, options)) {
        out.step = index;
        return std::nullopt;
    }
    return "data did not match any variant of untagged enum PathFragment";
}

json::Value GraphQLPathFragment::to_json() const {
    if (const auto* key = std::get_if<std::string>(&step)) return json::Value(*key);
    // The index widens to int64 for the JSON value; a key is copied into it.
    return json::Value(static_cast<std::int64_t>(std::get<std::int32_t>(step)));
}

// Builds the text by hand so the member order stays fixed; location and path lists keep their
// order, and a present but empty list writes [] rather than null.
void write_error(std::string& out, const GraphQLError& error) {
    out += "{\"message\":";
    json::write_string(out, error.message);
    out += ",\"locations\":";
    if (error.locations) {
        out += '[';
        bool first = true;
        for (const auto& l : *error.locations) {
            if (!first) out += ',';
            first = false;
            out += "{\"line\":";
            json::write_signed(out, l.line);
            out += ",\"column\":";
            json::write_signed(out, l.column);
            out += '}';
        }
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"path\":";
    if (error.path) {
        out += '[';
        bool first = true;
        for (const auto& p : *error.path) {
            if (!first) out += ',';
            first = false;
            json::write(out, p.to_json());
        }
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"extensions\":";
    // The extensions object is copied into a json::Value before it is written.
    if (error.extensions) json::write(out, json::Value(*error.extensions));
    else out += "null";
    out += '}';
}

}  // namespace halcyx::graphql
