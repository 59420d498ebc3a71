// Inbound envelopes: any bytes a gateway might send. Decoding must never crash, and a decoded
// reply's pieces must render and write without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = halcyx::protocol::decode(text);
    if (!decoded) {
        (void)decoded.error().message();
        return 0;
    }
    const auto& reply = decoded->graphql_response;
    if (reply.data && reply.data->errors) {
        (void)halcyx::debug_errors(*reply.data->errors);
        std::string out;
        for (const auto& e : *reply.data->errors) halcyx::graphql::write_error(out, e);
    }
    return 0;
}
