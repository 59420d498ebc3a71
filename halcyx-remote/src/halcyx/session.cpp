// Encoding of the session metadata header value.
#include "halcyx/session.hpp"

#include "json/writer.hpp"

namespace halcyx::session {

std::string encode(const Metadata& metadata) {
    std::string out = R"({"session_type":)";
    json::write_string(out, metadata.session_type);
    if (metadata.description) {
        out += R"(,"description":)";
        json::write_string(out, *metadata.description);
    }
    out += '}';
    return out;
}

}  // namespace halcyx::session
