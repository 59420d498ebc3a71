// Inbound envelopes: any bytes a gateway might send. Decoding must never crash, a decoded
// reply's pieces must render and write without trouble, reading the data as text gives the text
// of the data read as a value (or fails the same way), and a reply of the usual shape, read
// without building the envelope, reads exactly as the general reader reads it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/writer.hpp"
#include "protocol.hpp"

namespace {

using Decoded = halcyx::Result<halcyx::protocol::MessageFromGateway, halcyx::json::ReadError>;

// Everything a decoded reply holds, as one text; a failure as its message.
std::string summary(const Decoded& d) {
    if (!d) return "failed: " + d.error().message();
    const auto& r = d->graphql_response;
    std::string out = "id " + std::to_string(r.request_id) + " error " + (r.error ? "\"" + *r.error + "\"" : "-");
    if (!r.data) return out + " nobody";
    const auto& b = *r.data;
    out += " data " + (b.data ? halcyx::json::to_string(*b.data) : "-");
    out += " text " + (b.data_text ? *b.data_text : "-");
    out += " errors ";
    if (b.errors) {
        for (const auto& e : *b.errors) halcyx::graphql::write_error(out, e);
    } else {
        out += "-";
    }
    out += " ext " + (b.extensions ? halcyx::json::to_string(halcyx::json::Value(*b.extensions)) : "-");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = halcyx::protocol::decode(text);
    auto as_text = halcyx::protocol::decode(text, {.data_as_text = true});
    if (summary(decoded) != summary(halcyx::protocol::decode(text, {.usual_shape_first = false}))) __builtin_trap();
    if (summary(as_text) != summary(halcyx::protocol::decode(text, {.data_as_text = true, .usual_shape_first = false}))) {
        __builtin_trap();
    }
    if (decoded.has_value() != as_text.has_value()) __builtin_trap();
    if (!decoded) {
        if (decoded.error().message() != as_text.error().message()) __builtin_trap();
        return 0;
    }
    const auto& reply = decoded->graphql_response;
    const auto& text_reply = as_text->graphql_response;
    if (reply.data.has_value() != text_reply.data.has_value()) __builtin_trap();
    if (reply.data) {
        const auto& tree = reply.data->data;
        const auto& written = text_reply.data->data_text ? text_reply.data->data_text : std::optional<std::string>();
        std::string expected = tree ? halcyx::json::to_string(*tree) : std::string();
        std::string got = written ? *written : text_reply.data->data ? halcyx::json::to_string(*text_reply.data->data) : std::string();
        if (expected != got) __builtin_trap();
    }
    if (reply.data && reply.data->errors) {
        (void)halcyx::debug_errors(*reply.data->errors);
        std::string out;
        for (const auto& e : *reply.data->errors) halcyx::graphql::write_error(out, e);
    }
    return 0;
}
