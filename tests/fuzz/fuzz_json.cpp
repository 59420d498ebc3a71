// Caller JSON texts (variables, messages): reading never crashes, and what is written back is
// canonical: it reads back to the same value and writes to the same text. Text written while
// reading (without building the value) is that same text, or fails the same way; so is a
// recording on a tape, read back, unless it holds an integer too large for a double (which only
// a tape can hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/debug.hpp"
#include "json/reader.hpp"
#include "json/tape.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = halcyx::json::read(text);
    auto direct = halcyx::json::canonical(text);
    if (value.has_value() != direct.has_value()) __builtin_trap();
    halcyx::json::Tape tape;
    auto recorded = halcyx::json::read_with(text, {.captured_tape = &tape});
    if (!value) {
        auto message = value.error().message();
        if (value.error().line < 1) __builtin_trap();
        if (direct.error().message() != message) __builtin_trap();
        // A tape reads on past an integer too large for a double; any other failure is the same.
        if (value.error().description == "number out of range") return 0;
        if (recorded || recorded.error().message() != message) __builtin_trap();
        return 0;
    }
    if (!recorded) __builtin_trap();
    std::string written = halcyx::json::to_string(*value);
    if (*direct != written) __builtin_trap();
    if (halcyx::json::to_string(halcyx::json::to_value(tape)) != written) __builtin_trap();
    auto again = halcyx::json::read(written);
    if (!again) __builtin_trap();
    if (!(*again == *value)) __builtin_trap();
    if (halcyx::json::to_string(*again) != written) __builtin_trap();
    std::string debug;
    halcyx::json::debug_value(debug, *value);
    return 0;
}
