// Caller JSON texts (variables, messages): reading never crashes, and what is written back is
// canonical: it reads back to the same value and writes to the same text. Text written while
// reading (without building the value) is that same text, or fails the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/debug.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = halcyx::json::read(text);
    auto direct = halcyx::json::canonical(text);
    if (value.has_value() != direct.has_value()) __builtin_trap();
    if (!value) {
        auto message = value.error().message();
        if (value.error().line < 1) __builtin_trap();
        if (direct.error().message() != message) __builtin_trap();
        return 0;
    }
    std::string written = halcyx::json::to_string(*value);
    if (*direct != written) __builtin_trap();
    auto again = halcyx::json::read(written);
    if (!again) __builtin_trap();
    if (!(*again == *value)) __builtin_trap();
    if (halcyx::json::to_string(*again) != written) __builtin_trap();
    std::string debug;
    halcyx::json::debug_value(debug, *value);
    return 0;
}
