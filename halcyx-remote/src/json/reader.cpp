// JSON reader: Boost.JSON's SAX parser feeding our value type. Descriptions of failures follow
// the wording users of JSON tooling know ("expected value", "EOF while parsing a list", ...).
#include "json/reader.hpp"

#include "json/writer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

namespace halcyx::json {

namespace bj = boost::json;

namespace {

constexpr std::size_t max_depth = 128;

// Reads a number's digits again, correctly rounded (Boost.JSON 1.81 may be an ulp off). False if
// the number is too large for a double.
bool exact_double(std::string_view text, double parsed, double& exact) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (r.ec == std::errc::result_out_of_range) {
        if (std::isinf(parsed) || std::fabs(parsed) >= 1) return false;
        exact = parsed;  // underflow reads as zero or a subnormal
    } else if (r.ec != std::errc{}) {
        exact = parsed;
    }
    return true;
}

// An open container: its items so far are the tail of elements_ or members_ from start on,
// so each container is built once at its exact size from stacks that are reused. A container
// written as text keeps its members' places in text_members_ from start on instead.
struct Frame {
    bool is_object = false;
    bool text = false;
    std::size_t start = 0;
    std::size_t text_at = 0;   // where its '{' or '[' stands in text_ (on a tape: its count)
    std::size_t keys_at = 0;   // where its keys start in text_keys_
    std::size_t items = 0;     // items of an array (on a tape: also members) written so far
    std::string key;
};
// A member of an object being written: its text from `at` to the next member's (or the
// object's end), its key (unescaped, for ordering) in text_keys_.
struct TextMember {
    std::size_t at;
    std::size_t key_at;
    std::size_t key_size;
};

// The builder's working stacks. One set per thread is reused from one document to the next, so
// that reading a small document allocates little more than the value it returns.
struct Stacks {
    std::vector<Frame> frames;
    std::vector<Value> elements;
    std::vector<Member> members;
    std::string part;
    std::string number;
    std::vector<TextMember> text_members;
    std::string text_keys;
    std::vector<std::size_t> order;
    std::string scratch;
    bool in_use = false;

    // Emptied for the next document; what a large one made them grow to is given back.
    void reset() {
        constexpr std::size_t keep_items = 1024, keep_bytes = 64 * 1024;
        auto trim = [](auto& v, std::size_t keep) {
            v.clear();
            if (v.capacity() > keep) std::remove_reference_t<decltype(v)>().swap(v);
        };
        trim(frames, keep_items);
        trim(elements, keep_items);
        trim(members, keep_items);
        trim(text_members, keep_items);
        trim(order, keep_items);
        trim(part, keep_bytes);
        trim(number, keep_bytes);
        trim(text_keys, keep_bytes);
        trim(scratch, keep_bytes);
    }
};

// This thread's stacks, or a set of its own for a document read while another is being read.
class StacksLease {
public:
    StacksLease() {
        thread_local Stacks mine;
        if (!mine.in_use) {
            stacks_ = &mine;
        } else {
            owned_ = std::make_unique<Stacks>();
            stacks_ = owned_.get();
        }
        stacks_->in_use = true;
    }
    ~StacksLease() {
        stacks_->reset();
        stacks_->in_use = false;
    }
    StacksLease(const StacksLease&) = delete;
    StacksLease& operator=(const StacksLease&) = delete;
    Stacks& get() { return *stacks_; }

private:
    Stacks* stacks_ = nullptr;
    std::unique_ptr<Stacks> owned_;
};

// Builds the value, or, inside the place the settings name, writes it as text at once: members
// are written as they arrive and put in key order when their object ends, which moves bytes
// around only in objects whose keys did not arrive in order. Asked for a tape instead, it
// records that place's tokens as they arrive.
class Builder {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    explicit Builder(const ReadSettings* settings = nullptr) : settings_(settings) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Value root;
    bool out_of_range = false; // a number too large for a double
    bool after_key = false;    // a key was read, its value not yet

    // Kind of the innermost open container: 0 none, 1 array, 2 object.
    int top_kind() const { return depth_ == 0 ? 0 : (frames_[depth_ - 1].is_object ? 2 : 1); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        std::size_t at = 0;
        if (begin_text_value()) {
            if (tape_) at = tape_->begin_array();
            else text_ += '[';
        }
        open(false, at);
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        const Frame& f = frames_[--depth_];
        if (f.text) {
            if (tape_) tape_->end_container(f.text_at, f.items);
            else text_ += ']';
            return end_text_value();
        }
        const std::size_t start = f.start;
        std::vector<Value> items(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(elements_.end()));
        elements_.resize(start);
        push(Value(std::move(items)));
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        std::size_t at = 0;
        if (begin_text_value()) {
            if (tape_) at = tape_->begin_object();
            else text_ += '{';
        }
        open(true, at);
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        const Frame& f = frames_[--depth_];
        if (f.text) {
            if (tape_) tape_->end_container(f.text_at, f.items);
            else end_text_object(f);
            return end_text_value();
        }
        const std::size_t start = f.start;
        std::vector<Member> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(start)),
                                    std::make_move_iterator(members_.end()));
        members_.resize(start);
        push(Value(Object::from_members(std::move(members))));
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        if (begin_text_value()) {
            if (tape_) {
                if (part_.empty()) {
                    tape_->string(std::string_view(s.data(), s.size()));
                } else {
                    part_.append(s.data(), s.size());
                    tape_->string(part_);
                    part_.clear();
                }
                return end_text_value();
            }
            if (part_.empty()) {
                write_string(text_, std::string_view(s.data(), s.size()));
            } else {
                part_.append(s.data(), s.size());
                write_string(text_, part_);
                part_.clear();
            }
            return end_text_value();
        }
        if (part_.empty()) {
            push(Value(std::string(s.data(), s.size())));
        } else {
            part_.append(s.data(), s.size());
            push(Value(std::move(part_)));
            part_.clear();
        }
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        Frame& f = frames_[depth_ - 1];
        if (f.text && tape_) {
            // Recorded as it comes: no key is looked at again.
            if (part_.empty()) {
                tape_->key(std::string_view(s.data(), s.size()));
            } else {
                part_.append(s.data(), s.size());
                tape_->key(part_);
                part_.clear();
            }
            ++f.items;
            after_key = true;
            return true;
        }
        if (part_.empty()) {
            f.key.assign(s.data(), s.size());
        } else {
            part_.append(s.data(), s.size());
            f.key = std::move(part_);
            part_.clear();
        }
        if (f.text) {
            // The member's text starts with its comma, if it has one, and runs to the next.
            text_members_.push_back({text_.size(), text_keys_.size(), f.key.size()});
            if (text_members_.size() - f.start > 1) text_ += ',';
            text_keys_ += f.key;
            write_string(text_, f.key);
            text_ += ':';
        }
        after_key = true;
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        number_.clear();
        // "-0" has no integer form: it is the float negative zero.
        const bool negative_zero = i == 0 && !s.empty() && s.front() == '-';
        if (begin_text_value()) {
            if (tape_) {
                if (negative_zero) tape_->number(-0.0);
                else tape_->signed_integer(i);
                return end_text_value();
            }
            if (negative_zero) write_double(text_, -0.0);
            else if (i < 0) write_signed(text_, i);
            else write_unsigned(text_, static_cast<std::uint64_t>(i));
            return end_text_value();
        }
        if (negative_zero) push(Value(-0.0));
        else push(Value(i));
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        number_.clear();
        (void)s;
        if (begin_text_value()) {
            if (tape_) tape_->unsigned_integer(u);
            else write_unsigned(text_, u);
            return end_text_value();
        }
        push(Value(u));
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            text = number_;
        }
        const bool captured = begin_text_value();
        if (captured && tape_ && text.find_first_of(".eE") == std::string_view::npos) {
            // An integer beyond 64 bits: a tape keeps its digits, whatever its size.
            tape_->big_integer(text);
            number_.clear();
            return end_text_value();
        }
        double exact = 0;
        if (!exact_double(text, d, exact)) {
            out_of_range = true;
            ec = bj::error::exponent_overflow;
            return false;
        }
        number_.clear();
        if (captured) {
            if (tape_) tape_->number(exact);
            else write_double(text_, exact);
            return end_text_value();
        }
        push(Value(exact));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        if (begin_text_value()) {
            if (tape_) tape_->boolean(b);
            else text_ += b ? "true" : "false";
            return end_text_value();
        }
        push(Value(b));
        return true;
    }
    bool on_null(bj::error_code&) {
        if (begin_text_value()) {
            if (tape_) tape_->null();
            else text_ += "null";
            return end_text_value();
        }
        push(Value(nullptr));
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // `tape_at`: where a container recorded on a tape keeps its count.
    void open(bool is_object, std::size_t tape_at) {
        after_key = false;
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.is_object = is_object;
        f.text = text_active_;
        if (f.text && tape_) {
            f.text_at = tape_at;
            f.items = 0;
        } else if (f.text) {
            f.start = text_members_.size();
            f.text_at = text_.size() - 1;
            f.keys_at = text_keys_.size();
            f.items = 0;
        } else {
            f.start = is_object ? members_.size() : elements_.size();
        }
    }

    void push(Value v) {
        after_key = false;
        if (depth_ == 0) {
            root = std::move(v);
            return;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.is_object) members_.push_back(Member{std::move(f.key), std::move(v)});
        else elements_.push_back(std::move(v));
    }

    // A value begins: true if it is to be written as text (it lies inside the captured place or
    // is that place), with what separates it from the item before it already written.
    bool begin_text_value() {
        if (!text_active_) {
            if (!at_capture_place()) return false;
            text_active_ = true;
            capture_depth_ = depth_;
            tape_ = settings_->captured_tape;
            if (tape_) tape_->clear();
            else text_.clear();
            return true;
        }
        if (depth_ > capture_depth_) {
            Frame& f = frames_[depth_ - 1];
            if (!f.is_object && f.items++ > 0 && !tape_) text_ += ',';
        }
        return true;
    }

    // A value written as text has ended; if it was the captured value, it is handed over and
    // stands as null in the value being built.
    bool end_text_value() {
        after_key = false;
        if (depth_ != capture_depth_) return true;
        text_active_ = false;
        if (tape_) {
            tape_ = nullptr;
        } else {
            *settings_->captured = std::move(text_);
            text_ = std::string();
        }
        push(Value(nullptr));
        return true;
    }

    bool at_capture_place() const {
        if (!settings_ || (!settings_->captured && !settings_->captured_tape)) return false;
        const auto& path = settings_->capture_path;
        if (depth_ != path.size()) return false;
        for (std::size_t i = 0; i < depth_; ++i) {
            if (!frames_[i].is_object || frames_[i].key != path[i]) return false;
        }
        return true;
    }

    // Closes an object written as text: its members in key order, the last of repeated keys kept
    // (a stable sort keeps repeats in arrival order).
    void end_text_object(const Frame& f) {
        const std::size_t n = text_members_.size() - f.start;
        const TextMember* m = text_members_.data() + f.start;
        auto key = [&](std::size_t i) { return std::string_view(text_keys_).substr(m[i].key_at, m[i].key_size); };
        bool ordered = true;
        for (std::size_t i = 1; i < n && ordered; ++i) ordered = key(i - 1) < key(i);
        if (!ordered) {
            order_.resize(n);
            for (std::size_t i = 0; i < n; ++i) order_[i] = i;
            std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
            scratch_.clear();
            for (std::size_t k = 0; k < n; ++k) {
                std::size_t i = order_[k];
                if (k + 1 < n && key(order_[k + 1]) == key(i)) continue;  // a later one replaces it
                std::size_t from = m[i].at;
                std::size_t to = i + 1 < n ? m[i + 1].at : text_.size();
                if (text_[from] == ',') ++from;
                if (!scratch_.empty()) scratch_ += ',';
                scratch_.append(text_, from, to - from);
            }
            text_.resize(f.text_at + 1);
            text_ += scratch_;
        }
        text_ += '}';
        text_members_.resize(f.start);
        text_keys_.resize(f.keys_at);
    }

    const ReadSettings* settings_;
    StacksLease lease_;
    std::vector<Frame>& frames_ = lease_.get().frames;
    std::vector<Value>& elements_ = lease_.get().elements;
    std::vector<Member>& members_ = lease_.get().members;
    std::size_t depth_ = 0;
    std::string& part_ = lease_.get().part;
    std::string& number_ = lease_.get().number;

    bool text_active_ = false;
    Tape* tape_ = nullptr;  // while the captured place is recorded on a tape
    std::size_t capture_depth_ = 0;
    std::string text_;
    std::vector<TextMember>& text_members_ = lease_.get().text_members;
    std::string& text_keys_ = lease_.get().text_keys;
    std::vector<std::size_t>& order_ = lease_.get().order;
    std::string& scratch_ = lease_.get().scratch;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ReadError positioned(std::string_view text, std::size_t offset, bool at_char,
                     std::string description) {
    ReadError e;
    e.description = std::move(description);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    // The column names the offending character, or the last one read at the end of the text.
    e.column = offset - line_start + (at_char ? 1 : 0);
    return e;
}

// Where offset n stands in the text before it. The parser accepted everything before n, so
// quotes and backslashes there are well formed and a plain scan tells strings apart.
struct TextState {
    bool in_string = false;
    bool after_backslash = false;
};

TextState text_state(std::string_view text, std::size_t n) {
    TextState st;
    for (std::size_t i = 0; i < n && i < text.size(); ++i) {
        char c = text[i];
        if (!st.in_string) st.in_string = c == '"';
        else if (st.after_backslash) st.after_backslash = false;
        else if (c == '\\') st.after_backslash = true;
        else if (c == '"') st.in_string = false;
    }
    return st;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether the text before n ends in a \uD800-\uDBFF escape: a leading surrogate left alone.
bool ends_with_leading_surrogate(std::string_view text, std::size_t n) {
    if (n < 6 || text[n - 6] != '\\' || text[n - 5] != 'u') return false;
    char d = text[n - 4], h = text[n - 3];
    return (d == 'd' || d == 'D') && (h == '8' || h == '9' || (h >= 'a' && h <= 'b') || (h >= 'A' && h <= 'B'));
}

std::string describe_eof(const Builder& b, std::string_view text) {
    if (text_state(text, text.size()).in_string) return "EOF while parsing a string";
    switch (b.top_kind()) {
    case 1: return "EOF while parsing a list";
    case 2: return "EOF while parsing an object";
    default: return "EOF while parsing a value";
    }
}

// Boost reports most faults as a bare syntax error at offset n; name the fault from the text
// around it. May move n to the character that actually breaks a literal.
std::string describe_syntax(const Builder& b, std::string_view text, std::size_t& n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    TextState st = text_state(text, n);
    if (st.in_string) {
        if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (st.after_backslash) return "invalid escape";
        if (ends_with_leading_surrogate(text, n)) return "lone leading surrogate in hex escape";
        return "invalid unicode code point";
    }
    // Boost stops at the start of a broken true/false/null; point at the first wrong letter.
    std::size_t w = n;
    while (w > 0 && is_letter(text[w - 1])) --w;
    if (w < text.size() && (text[w] == 't' || text[w] == 'f' || text[w] == 'n')) {
        std::string_view literal = text[w] == 't' ? "true" : text[w] == 'f' ? "false" : "null";
        std::size_t k = 0;
        while (k < literal.size() && w + k < text.size() && text[w + k] == literal[k]) ++k;
        if (k < literal.size() && w + k < text.size()) {
            n = w + k;
            return "expected ident";
        }
    }
    std::size_t p = n;
    while (p > 0 && is_ws(text[p - 1])) --p;
    char prev = p > 0 ? text[p - 1] : '\0';
    if (prev == '-' || prev == '.' || prev == 'e' || prev == 'E' || prev == '+') {
        // Only a number can end in these here (true and false end in e too).
        std::size_t t = p;
        while (t > 0 && is_number_char(text[t - 1])) --t;
        if (text[t] == '-' || (text[t] >= '0' && text[t] <= '9')) return "invalid number";
    }
    int top = b.top_kind();
    switch (prev) {
    case '\0':
    case ':':
    case '[': return "expected value";
    case '{': return "key must be a string";
    case ',':
        if (c == ']' || c == '}') return "trailing comma";
        return top == 2 ? "key must be a string" : "expected value";
    default: break;
    }
    if (top == 2) return b.after_key ? "expected `:`" : "expected `,` or `}`";
    if (top == 1) return "expected `,` or `]`";
    return "expected value";
}

}  // namespace

std::string ReadError::message() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError error_at_end(std::string_view text, std::string description) {
    return positioned(text, text.size(), false, std::move(description));
}

Result<Value, ReadError> read(std::string_view text) { return read_with(text, ReadSettings{}); }

Result<Value, ReadError> read_with(std::string_view text, const ReadSettings& settings) {
    bj::parse_options options;
    options.max_depth = std::min(settings.max_depth, max_depth);
    options.allow_invalid_utf8 = settings.valid_utf8;
    bj::basic_parser<Builder> parser(options, &settings);
    bj::error_code ec;
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && settings.consumed) {
        *settings.consumed = n;
        return std::move(parser.handler().root);
    }
    if (!ec) {
        // The parser stops after one document; only whitespace may follow it.
        std::size_t p = n;
        while (p < text.size() && is_ws(text[p])) ++p;
        if (p < text.size()) return fail(positioned(text, p, true, "trailing characters"));
        return std::move(parser.handler().root);
    }
    const Builder& b = parser.handler();
    if (b.out_of_range || ec == bj::error::exponent_overflow) {
        return fail(positioned(text, n, false, "number out of range"));
    }
    if (ec == bj::error::too_deep) return fail(positioned(text, n, true, "recursion limit exceeded"));
    if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) {
        return fail(positioned(text, n, true, "invalid escape"));
    }
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
        return fail(positioned(text, n, true, "lone leading surrogate in hex escape"));
    }
    if (n >= text.size() || ec == bj::error::incomplete) {
        return fail(positioned(text, text.size(), false, describe_eof(b, text)));
    }
    if (ec == bj::error::extra_data) return fail(positioned(text, n, true, "trailing characters"));
    std::string description = describe_syntax(b, text, n);
    return fail(positioned(text, n, true, std::move(description)));
}

Result<std::string, ReadError> canonical(std::string_view text) {
    std::string out;
    ReadSettings settings{.captured = &out};
    auto value = read_with(text, settings);
    if (!value) return fail(std::move(value).error());
    return out;
}

}  // namespace halcyx::json
