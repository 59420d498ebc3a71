// JSON text to a JSON value. Failures carry a description and the position where reading
// stopped, shown as "<description> at line L column C".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/tape.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace halcyx::json {

struct ReadError {
    std::string description;
    std::size_t line = 1;
    std::size_t column = 0;

    std::string message() const;
};

// Reads one JSON document; whitespace may surround it, anything else after it is an error.
Result<Value, ReadError> read(std::string_view text);

struct ReadSettings {
    // The text is known to be valid UTF-8 (a WebSocket text message is checked as it arrives):
    // it is not checked a second time.
    bool valid_utf8 = false;
    // Where a value is wanted as text rather than as a value: the keys of nested objects leading
    // to it from the root ({"data", "data"}: the member "data" of the root's member "data"; no
    // keys: the whole document). That value is written to `*captured` exactly as write() would
    // write it once read (the last one, should the place occur more than once), and stands as
    // null in the value returned. A large value costs a fraction of what building it would.
    std::span<const std::string_view> capture_path = {};
    std::string* captured = nullptr;
    // Instead of `captured`: the value at capture_path recorded on this tape, as it came (members
    // in arrival order, repeats included; integers beyond 64 bits with their exact digits, of
    // any size). It stands as null in the value returned.
    Tape* captured_tape = nullptr;
    // How deep containers may nest (a document nested inside another one allows less).
    std::size_t max_depth = 128;
    // With `consumed`, anything may follow the document: reading stops after it, and says here
    // where it ended.
    std::size_t* consumed = nullptr;
};

// As read(text), with the settings above; failures are reported exactly as read() reports them.
Result<Value, ReadError> read_with(std::string_view text, const ReadSettings& settings);

// The document's compact text as write() would give it once read: members sorted by key, the
// last of repeated keys kept, escapes and numbers as write() makes them.
Result<std::string, ReadError> canonical(std::string_view text);

// A failure found after the text was read (for example by a record reader): positioned at the
// end of the text, where reading stopped.
ReadError error_at_end(std::string_view text, std::string description);

}  // namespace halcyx::json
