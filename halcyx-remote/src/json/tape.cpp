// Recording values on a tape, and reading a tape back into a value.
#include "json/tape.hpp"

#include <charconv>
#include <utility>

namespace halcyx::json {

void Tape::signed_integer(std::int64_t i) {
    // Sending non-negative values to unsigned_integer keeps the Signed kind for negatives only, as
    // Value does. For -20 the payload is 19, too large for the tag's four bits, so a varint
    // follows; the reader gives back -19 - 1 = -20.
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    // -1 is held as 0: the magnitude less one fits even for the smallest value.
    tagged(Kind::Signed, static_cast<std::uint64_t>(-(i + 1)));
}

// The tag's high bits stay zero. The eight bytes follow in the host's byte order, and the reader
// copies them back the same way.
void Tape::number(double d) {
    tokens_ += static_cast<char>(Kind::Double);
    char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    tokens_.append(bytes, sizeof d);
}

// Overwrites the four placeholder bytes that begin() reserved at `at`, with the count cut to 32
// bits.
void Tape::end_container(std::size_t at, std::size_t count) {
    auto n = static_cast<std::uint32_t>(count);
    std::memcpy(tokens_.data() + at, &n, sizeof n);
}

// A Value's objects are already sorted and unique, so a tape made this way holds no repeated keys.
// Each container's count is written once its items are recorded.
void Tape::append(const Value& value) {
    using K = Value::Kind;
    switch (value.kind()) {
    case K::Null: null(); break;
    case K::Bool: boolean(value.as_bool()); break;
    case K::Unsigned: unsigned_integer(value.as_unsigned()); break;
    case K::Signed: signed_integer(value.as_signed()); break;
    case K::Double: number(value.as_double()); break;
    case K::String: string(value.as_string()); break;
    case K::Array: {
        std::size_t at = begin_array();
        for (const auto& item : value.as_array()) append(item);
        end_container(at, value.as_array().size());
        break;
    }
    case K::Object: {
        std::size_t at = begin_object();
        for (const auto& m : value.as_object()) {
            key(m.key);
            append(m.value);
        }
        end_container(at, value.as_object().size());
        break;
    }
    }
}

namespace {

// Consumes exactly one value with everything nested in it, leaving the caller's reader at the next
// value.
Value read_value(Tape::Reader& r) {
    using K = Tape::Kind;
    switch (r.next()) {
    case K::Null: return Value(nullptr);
    case K::False: return Value(false);
    case K::True: return Value(true);
    case K::Unsigned: return Value(r.as_unsigned());
    case K::Signed: return Value(r.as_signed());
    case K::Double: return Value(r.as_double());
    case K::String: return Value(r.text());
    case K::BigInteger: {
        // A value holds 64-bit integers only: the nearest double, as the reader makes it.
        double d = 0;
        auto digits = r.text();
        std::from_chars(digits.data(), digits.data() + digits.size(), d);
        return Value(d);
    }
    case K::Array: {
        Array items;
        std::size_t n = r.count();
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) items.push_back(read_value(r));
        return Value(std::move(items));
    }
    case K::Object: {
        std::vector<Member> members;
        std::size_t n = r.count();
        members.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The key must be taken before read_value runs, since the key's length sits in the
            // tokens ahead of the value's tag.
            std::string key(r.key());
            members.push_back(Member{std::move(key), read_value(r)});
        }
        // from_members sorts the members and keeps the last of repeated keys, which makes the
        // result match reading the text.
        return Value(Object::from_members(std::move(members)));
    }
    }
    return Value(nullptr);
}

}  // namespace

Value to_value(const Tape& tape) {
    auto r = tape.reader();
    if (r.at_end()) return Value(nullptr);
    return read_value(r);
}

}  // namespace halcyx::json
