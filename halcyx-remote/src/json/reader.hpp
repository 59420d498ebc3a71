// JSON text to a JSON value. Failures carry a description and the position where reading
// stopped, shown as "<description> at line L column C".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// A failure found after the text was read (for example by a record reader): positioned at the
// end of the text, where reading stopped.
ReadError error_at_end(std::string_view text, std::string description);

}  // namespace halcyx::json
