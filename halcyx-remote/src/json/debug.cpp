// Debug renderings of texts and JSON values.
#include "json/debug.hpp"

#include <algorithm>
#include <iterator>

#include "json/nonprintable.hpp"
#include "json/writer.hpp"

namespace halcyx::json {

namespace {

// Decodes one UTF-8 sequence at p; invalid bytes come back one at a time as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return c;
    }
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3f);
    i += len;
    return cp;
}

// Controls, formats (bidirectional overrides among them), surrogates, private use, unassigned,
// line and paragraph separators and spaces other than ' ' would reach a terminal unseen or
// reorder what follows them; they are written escaped.
bool printable(char32_t cp) {
    // Most text is ASCII: spare it the search (a trace record may render megabytes).
    if (cp < 0x7f) return cp >= 0x20;
    const auto& ranges = nonprintable::ranges;
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                               [](char32_t c, const nonprintable::Range& r) { return c < r.first; });
    return it == std::begin(ranges) || cp > std::prev(it)->last;
}

}  // namespace

namespace {

void write_escaped(std::string& out, std::string_view text, bool quote_marks) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '"':
            if (quote_marks) out += "\\\"";
            else out += '"';
            break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (printable(cp)) {
                out.append(text.substr(start, i - start));
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                char buf[8];
                int n = 0;
                for (char32_t v = cp; v != 0 || n == 0; v >>= 4) buf[n++] = hex[v & 0xf];
                out += "\\u{";
                while (n > 0) out += buf[--n];
                out += '}';
            }
        }
    }
}

}  // namespace

void debug_quote(std::string& out, std::string_view text) {
    out += '"';
    write_escaped(out, text, true);
    out += '"';
}

void debug_escape(std::string& out, std::string_view text) { write_escaped(out, text, false); }

void debug_object(std::string& out, const Object& object) {
    out += '{';
    bool first = true;
    for (const auto& m : object) {
        if (!first) out += ", ";
        first = false;
        debug_quote(out, m.key);
        out += ": ";
        debug_value(out, m.value);
    }
    out += '}';
}

void debug_value(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Double:
        out += "Number(";
        write(out, v);
        out += ')';
        break;
    case Value::Kind::String:
        out += "String(";
        debug_quote(out, v.as_string());
        out += ')';
        break;
    case Value::Kind::Array: {
        out += "Array [";
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            debug_value(out, e);
        }
        out += ']';
        break;
    }
    case Value::Kind::Object:
        out += "Object ";
        debug_object(out, v.as_object());
        break;
    }
}

}  // namespace halcyx::json
