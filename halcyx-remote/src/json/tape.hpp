// A JSON document recorded as a flat run of tokens, in the order it was read, for callers that
// build values of their own kind from it (another language's objects, say): replaying a tape
// costs a fraction of parsing the text and allocates nothing per value. Objects keep their
// members as they came, repeated keys included (the caller decides which one wins), and integers
// beyond 64 bits keep their exact digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace halcyx::json {

class Tape {
public:
    enum class Kind : std::uint8_t { Null, False, True, Unsigned, Signed, Double, String, BigInteger, Array, Object };

    // Recording. A container's items follow its begin; its end gives their count (an object's
    // members: each is key() followed by its value).
    void null() { tokens_ += static_cast<char>(Kind::Null); }
    void boolean(bool b) { tokens_ += static_cast<char>(b ? Kind::True : Kind::False); }
    void unsigned_integer(std::uint64_t u) { tagged(Kind::Unsigned, u); }
    // Negative values; a non-negative one is recorded as unsigned.
    void signed_integer(std::int64_t i);
    void number(double d);
    void string(std::string_view s) {
        tagged(Kind::String, s.size());
        text_.append(s);
    }
    // An integer too large for 64 bits: its digits as written, with the sign.
    void big_integer(std::string_view digits) {
        tagged(Kind::BigInteger, digits.size());
        text_.append(digits);
    }
    void key(std::string_view k) {
        varint(k.size());
        text_.append(k);
    }
    // Where the container's count goes: pass it to end_container.
    std::size_t begin_array() { return begin(Kind::Array); }
    std::size_t begin_object() { return begin(Kind::Object); }
    void end_container(std::size_t at, std::size_t count);

    // The recording of a value (and of the containers it holds).
    void append(const Value& value);

    void clear() {
        tokens_.clear();
        text_.clear();
    }
    bool empty() const { return tokens_.empty(); }
    // Bytes held, for diagnostics and limits.
    std::size_t size() const { return tokens_.size() + text_.size(); }

    class Reader;
    Reader reader() const;

private:
    // A tag byte: the kind in the low four bits, a small payload (0-14) in the high four, or 15
    // when a varint follows.
    void tagged(Kind kind, std::uint64_t payload) {
        if (payload < 15) {
            tokens_ += static_cast<char>(static_cast<unsigned>(kind) | (payload << 4));
        } else {
            tokens_ += static_cast<char>(static_cast<unsigned>(kind) | 0xf0u);
            varint(payload);
        }
    }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            tokens_ += static_cast<char>(v | 0x80);
            v >>= 7;
        }
        tokens_ += static_cast<char>(v);
    }
    std::size_t begin(Kind kind) {
        tokens_ += static_cast<char>(kind);
        std::size_t at = tokens_.size();
        tokens_.append(4, '\0');  // the count, once known (a message holds far fewer items)
        return at;
    }

    std::string tokens_;
    std::string text_;  // the bytes of strings, keys and big integers, one after another
};

// Reads a tape back, value by value, depth first: after an Array, count() items follow; after
// an Object, count() members, each key() then its value.
class Tape::Reader {
public:
    Reader(const Tape& tape)
        : p_(reinterpret_cast<const unsigned char*>(tape.tokens_.data())),
          end_(p_ + tape.tokens_.size()),
          text_(tape.text_.data()) {}

    bool at_end() const { return p_ == end_; }

    // The next value's kind; what it carries is then read with the accessor for its kind.
    Kind next() {
        unsigned tag = *p_++;
        auto kind = static_cast<Kind>(tag & 0xf);
        switch (kind) {
        case Kind::Null:
        case Kind::False:
        case Kind::True: break;
        case Kind::Double: std::memcpy(&double_, p_, sizeof double_); p_ += sizeof double_; break;
        case Kind::Array:
        case Kind::Object: {
            std::uint32_t n;
            std::memcpy(&n, p_, sizeof n);
            p_ += sizeof n;
            payload_ = n;
            break;
        }
        case Kind::String:
        case Kind::BigInteger:
            payload_ = small(tag);
            text_at_ = text_;
            text_ += payload_;
            break;
        default: payload_ = small(tag); break;
        }
        return kind;
    }
    std::uint64_t as_unsigned() const { return payload_; }
    std::int64_t as_signed() const { return -static_cast<std::int64_t>(payload_) - 1; }
    double as_double() const { return double_; }
    // A String's text or a BigInteger's digits.
    std::string_view text() const { return {text_at_, static_cast<std::size_t>(payload_)}; }
    // An Array's items or an Object's members.
    std::size_t count() const { return static_cast<std::size_t>(payload_); }
    // The next member's key, inside an object.
    std::string_view key() {
        std::size_t n = static_cast<std::size_t>(varint());
        std::string_view k(text_, n);
        text_ += n;
        return k;
    }

private:
    std::uint64_t small(unsigned tag) { return (tag >> 4) < 15 ? (tag >> 4) : varint(); }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (b < 0x80) return v;
        }
    }

    const unsigned char* p_;
    const unsigned char* end_;
    const char* text_;
    const char* text_at_ = nullptr;
    std::uint64_t payload_ = 0;
    double double_ = 0;
};

inline Tape::Reader Tape::reader() const { return Reader(*this); }

// The value a tape holds (null for an empty tape), as reading its text would give it: members
// sorted, the last of repeated keys kept, integers beyond 64 bits as the nearest double.
Value to_value(const Tape& tape);

}  // namespace halcyx::json
