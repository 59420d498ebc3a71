// Inbound envelopes: any bytes a gateway might send. Decoding must never crash, a decoded
// reply's pieces must render and write without trouble, and reading the data as text gives the
// text of the data read as a value (or fails the same way).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/writer.hpp"
#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = halcyx::protocol::decode(text);
    auto as_text = halcyx::protocol::decode(text, {.data_as_text = true});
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
