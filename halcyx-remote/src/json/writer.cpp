// Compact JSON writer over std::to_chars.
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace halcyx::json {

namespace {

// Escape table: 0 means the byte stands for itself.
constexpr auto make_escapes() {
    struct Table {
        char e[256] = {};
    } t;
    for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
    t.e['\b'] = 'b';
    t.e['\f'] = 'f';
    t.e['\n'] = 'n';
    t.e['\r'] = 'r';
    t.e['\t'] = 't';
    t.e['"'] = '"';
    t.e['\\'] = '\\';
    return t;
}
constexpr auto escapes = make_escapes();

void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Unsigned: write_unsigned(out, v.as_unsigned()); break;
    case Value::Kind::Signed: write_signed(out, v.as_signed()); break;
    case Value::Kind::Double: write_double(out, v.as_double()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            write_value(out, e);
        }
        out += ']';
        break;
    }
    // Objects are written in their stored order, which is by key, so equal values always give the
    // same text.
    case Value::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first) out += ',';
            first = false;
            write_string(out, m.key);
            out += ':';
            write_value(out, m.value);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

void write(std::string& out, const Value& value) { write_value(out, value); }

void write_string(std::string& out, std::string_view text) {
    out += '"';
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        char e = escapes.e[static_cast<unsigned char>(*p)];
        if (e == 0) continue;
        out.append(run, p);
        out += '\\';
        out += e;
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            out += "00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        run = p + 1;
    }
    out.append(run, end);
    out += '"';
}

void write_unsigned(std::string& out, std::uint64_t u) {
    // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits and a minus sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

// Lays out the shortest round-trip digits the way JSON readers expect a float: plain decimal
// for moderate magnitudes (with ".0" when integral), scientific beyond them.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // Parsed values are always finite; keep the output valid JSON regardless.
        out += "null";
        return;
    }
    // Zero is written early and keeps its sign, so -0.0 stays "-0.0".
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[32];
    // Without a precision, std::to_chars gives the shortest digits that read back to the same
    // double; 32 bytes hold the longest such form.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // buf holds [-]D[.DDDD]e[+-]XX
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int length = 0;
    const char* e = p;
    while (*e != 'e') {
        if (*e != '.') digits[length++] = *e;
        ++e;
    }
    int exp10 = 0;
    // std::from_chars does not accept a leading '+', so it is skipped.
    std::from_chars(e + 1 + (e[1] == '+'), end, exp10);
    // value = 0.DIGITS * 10^kk
    int kk = exp10 + 1;
    int k = kk - length;
    if (0 <= k && kk <= 16) {
        out.append(digits, length);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, length - kk);
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, length);
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, length - 1);
        }
        out += 'e';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

}  // namespace halcyx::json
