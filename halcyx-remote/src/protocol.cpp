// Encoding request envelopes and strictly decoding reply envelopes.
#include "protocol.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace halcyx::protocol {

namespace {

// The document as a JSON string. Programs send the same few documents again and again: each
// thread keeps the last one it wrote (up to 64 KiB), whichever session it was for.
void write_document(std::string& out, std::string_view document) {
    constexpr std::size_t kept_at_most = 64 * 1024;
    if (document.size() > kept_at_most) {
        json::write_string(out, document);
        return;
    }
    thread_local std::string last, last_json;
    if (last_json.empty() || document != last) {
        last_json.clear();
        json::write_string(last_json, document);
        last.assign(document);
    }
    out += last_json;
}

}  // namespace

EncodedEnvelope encode(const MessageToGateway& message) {
    const auto& m = message.graphql;
    EncodedEnvelope e;
    e.text.reserve(96 + m.auth_token.size() + m.document.size());
    e.text += R"({"type":"graphql","auth_token":)";
    e.token_offset = e.text.size();
    json::write_string(e.text, m.auth_token);
    e.token_length = e.text.size() - e.token_offset;
    e.text += R"(,"request_id":)";
    json::write_unsigned(e.text, m.request_id);
    e.text += R"(,"document":)";
    write_document(e.text, m.document);
    e.text += R"(,"variable_values":)";
    json::write(e.text, m.variable_values);
    e.text += '}';
    return e;
}

namespace {

constexpr std::string_view reply_tag = "graphql_response";

// As for a value, null data (or none recorded) is no data.
bool is_null_tape(const json::Tape& tape) {
    if (tape.empty()) return true;
    auto r = tape.reader();
    return r.next() == json::Tape::Kind::Null;
}

json::ReadFailure read_tag(const json::Value& tag) {
    if (!tag.is_string()) return json::invalid_type(tag, "variant identifier");
    if (tag.as_string() != reply_tag) {
        return "unknown variant `" + tag.as_string() + "`, expected `graphql_response`";
    }
    return std::nullopt;
}

// The response's own data can be large: it is moved out rather than copied, and read
// unchanged (no record rules apply inside it).
json::Value take_inner_data(json::Value& body) {
    json::Value* slot = nullptr;
    if (body.is_object()) slot = body.as_object().find("data");
    else if (body.is_array() && body.as_array().size() == 3) slot = &body.as_array()[0];
    if (!slot) return json::Value(nullptr);
    return std::exchange(*slot, json::Value(nullptr));
}

json::ReadFailure read_fields(const json::Value* request_id, json::Value* data,
                              const json::Value* error, MessageFromGateway::GraphQLResponse& out) {
    json::ReadOptions strict{.refuse_repeated_members = true};
    if (!request_id) return "missing field `request_id`";
    if (auto f = json::read(*request_id, out.request_id, strict)) return f;
    if (data) {
        json::Value inner = take_inner_data(*data);
        if (auto f = json::read(*data, out.data, strict)) return f;
        if (out.data && !inner.is_null()) out.data->data = std::move(inner);
    }
    if (error) {
        if (auto f = json::read(*error, out.error, strict)) return f;
    }
    return std::nullopt;
}

json::ReadFailure read_envelope(json::Value& doc, MessageFromGateway& out) {
    auto& reply = out.graphql_response;
    if (doc.is_object()) {
        json::Object& o = doc.as_object();
        for (std::string_view key : {"type", "request_id", "data", "error"}) {
            if (o.was_repeated(key)) return "duplicate field `" + std::string(key) + "`";
        }
        const json::Value* tag = o.find("type");
        if (!tag) return "missing field `type`";
        if (auto f = read_tag(*tag)) return f;
        return read_fields(o.find("request_id"), o.find("data"), o.find("error"), reply);
    }
    if (doc.is_array()) {
        json::Array& a = doc.as_array();
        if (a.empty()) return "invalid length 0, expected tuple variant with 4 elements";
        if (auto f = read_tag(a[0])) return f;
        if (a.size() != 4) {
            return "invalid length " + std::to_string(a.size()) +
                   ", expected tuple variant with 4 elements";
        }
        return read_fields(&a[1], &a[2], &a[3], reply);
    }
    return json::invalid_type(doc, "internally tagged enum MessageFromGateway");
}

// ---------------------------------------------------------------------------------------------
// The usual shape, read directly

// A reply of the usual shape: an object with "type" "graphql_response", "request_id" in plain
// digits, "data" null or an object whose members "data", "errors" and "extensions" are read as
// values, and "error" null or a string; other members are checked and skipped. Only the member
// values are read as JSON documents of their own; the envelope around them is never built. Any
// doubt (a repeated member, an escaped or non-ASCII key, a body given as an array, anything the
// reader refuses) and the general reader takes over, which also words every failure: what is
// read here is exactly what it would read.
class UsualShape {
public:
    UsualShape(std::string_view text, DecodeSettings settings) : text_(text), settings_(settings) {}

    std::optional<MessageFromGateway> read() {
        MessageFromGateway out;
        auto& reply = out.graphql_response;
        bool tag = false, id = false, data = false, error = false;
        constexpr std::string_view tag_text = "\"graphql_response\"";
        bool usual = object_members(1, [&](std::string_view key, std::size_t from) -> std::size_t {
            if (key == "type") {
                if (std::exchange(tag, true) || text_.substr(from, tag_text.size()) != tag_text) return npos;
                return from + tag_text.size();
            }
            if (key == "request_id") {
                if (std::exchange(id, true)) return npos;
                return read_id(from, reply.request_id);
            }
            if (key == "data") {
                if (std::exchange(data, true)) return npos;
                if (is_null(from)) return from + 4;
                if (text_[from] != '{') return npos;
                reply.data.emplace();
                return read_body(from, *reply.data);
            }
            if (key == "error") {
                if (std::exchange(error, true)) return npos;
                if (is_null(from)) return from + 4;
                std::size_t to = npos;
                auto v = value(from, 1, to);
                if (!v || !v->is_string()) return npos;
                reply.error = std::move(v->as_string());
                return to;
            }
            std::size_t to = npos;
            (void)value(from, 1, to);  // checked, then skipped
            return to;
        });
        if (!usual || !tag || !id) return std::nullopt;
        // After the envelope only whitespace may follow.
        skip_ws(pos_);
        if (pos_ != text_.size()) return std::nullopt;
        return out;
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;
    static constexpr std::size_t max_depth = 128;  // as the reader's

    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_ws(std::size_t& p) const {
        while (p < text_.size() && is_ws(text_[p])) ++p;
    }
    bool is_null(std::size_t from) const { return text_.substr(from, 4) == "null"; }

    // Calls member(key, from) for each member of the object at pos_, `depth` being the object's
    // own nesting depth; member reads the value starting at `from` and says where it ended (npos:
    // not usual). False if the object is not plainly well formed here.
    template <class Member>
    bool object_members(std::size_t depth, Member member) {
        if (depth > max_depth) return false;
        skip_ws(pos_);
        if (pos_ >= text_.size() || text_[pos_] != '{') return false;
        ++pos_;
        skip_ws(pos_);
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws(pos_);
            if (pos_ >= text_.size() || text_[pos_] != '"') return false;
            std::size_t k = ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                unsigned char c = static_cast<unsigned char>(text_[pos_]);
                if (c < 0x20 || c > 0x7e || c == '\\') return false;  // escaped or non-ASCII: not usual
                ++pos_;
            }
            if (pos_ >= text_.size()) return false;
            std::string_view key = text_.substr(k, pos_ - k);
            ++pos_;
            skip_ws(pos_);
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            skip_ws(pos_);
            if (pos_ >= text_.size()) return false;
            std::size_t to = member(key, pos_);
            if (to == npos) return false;
            pos_ = to;
            skip_ws(pos_);
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '}') return false;
            ++pos_;
            return true;
        }
    }

    // The value at `from`, a member of an object nested `depth` deep, read as a document of its
    // own; `to` is where it ended. With `captured`, written there as text instead.
    std::optional<json::Value> value(std::size_t from, std::size_t depth, std::size_t& to,
                                     std::string* captured = nullptr, json::Tape* tape = nullptr) {
        std::size_t used = 0;
        json::ReadSettings s{.valid_utf8 = settings_.valid_utf8, .max_depth = max_depth - depth, .consumed = &used};
        if (captured) s.captured = captured;
        if (tape) s.captured_tape = tape;
        auto v = json::read_with(text_.substr(from), s);
        if (!v) return std::nullopt;
        to = from + used;
        return std::move(v).value();
    }

    // Plain digits, within 64 bits.
    std::size_t read_id(std::size_t from, std::uint64_t& out) const {
        std::size_t p = from;
        std::uint64_t v = 0;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(text_[p] - '0');
            if (v > (UINT64_MAX - d) / 10) return npos;
            v = v * 10 + d;
            ++p;
        }
        if (p == from || (p - from > 1 && text_[from] == '0')) return npos;
        out = v;
        return p;
    }

    // The response object at `from`; where it ended, or npos.
    std::size_t read_body(std::size_t from, graphql::RawResponse& body) {
        pos_ = from;
        json::ReadOptions strict{.refuse_repeated_members = true};
        bool data = false, errors = false, extensions = false;
        bool usual = object_members(2, [&](std::string_view key, std::size_t at) -> std::size_t {
            // A null member is as good as an absent one, and needs no reader of its own (a reply
            // without errors often says "errors":null).
            if (is_null(at)) {
                bool* seen = key == "data" ? &data : key == "errors" ? &errors : key == "extensions" ? &extensions : nullptr;
                if (seen && std::exchange(*seen, true)) return npos;
                return at + 4;
            }
            std::size_t to = npos;
            if (key == "data") {
                if (std::exchange(data, true)) return npos;
                if (settings_.data_as_tape) {
                    json::Tape tape;
                    auto v = value(at, 2, to, nullptr, &tape);
                    if (!v) return npos;
                    if (!is_null_tape(tape)) body.data_tape = std::make_shared<json::Tape>(std::move(tape));
                    return to;
                }
                if (settings_.data_as_text) {
                    std::string captured;
                    if (!value(at, 2, to, &captured)) return npos;
                    if (captured != "null") body.data_text = std::move(captured);
                    return to;
                }
                auto v = value(at, 2, to);
                if (!v) return npos;
                if (!v->is_null()) body.data = std::move(*v);
                return to;
            }
            if (key == "errors") {
                if (std::exchange(errors, true)) return npos;
                auto v = value(at, 2, to);
                return v && !json::read(*v, body.errors, strict) ? to : npos;
            }
            if (key == "extensions") {
                if (std::exchange(extensions, true)) return npos;
                auto v = value(at, 2, to);
                return v && !json::read(*v, body.extensions, strict) ? to : npos;
            }
            (void)value(at, 2, to);
            return to;
        });
        return usual ? pos_ : npos;
    }

    std::string_view text_;
    DecodeSettings settings_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<MessageFromGateway, json::ReadError> decode(std::string_view text, DecodeSettings settings) {
    if (settings.usual_shape_first) {
        if (auto usual = UsualShape(text, settings).read()) return std::move(*usual);
    }
    // The response's data sits at "data" of the envelope's "data"; as text it is written while
    // it is read, without ever being built (the array forms of the envelope keep it a value).
    static constexpr std::string_view data_place[] = {"data", "data"};
    std::string data_text;
    json::Tape data_tape;
    json::ReadSettings read_settings{.valid_utf8 = settings.valid_utf8};
    if (settings.data_as_tape) {
        read_settings.capture_path = data_place;
        read_settings.captured_tape = &data_tape;
    } else if (settings.data_as_text) {
        read_settings.capture_path = data_place;
        read_settings.captured = &data_text;
    }
    auto doc = json::read_with(text, read_settings);
    if (!doc) return fail(std::move(doc).error());
    MessageFromGateway message;
    if (auto failure = read_envelope(*doc, message)) {
        return fail(json::error_at_end(text, std::move(*failure)));
    }
    // As for a value, null data is no data.
    auto& response = message.graphql_response.data;
    if (response && !data_text.empty() && data_text != "null") response->data_text = std::move(data_text);
    if (response && !is_null_tape(data_tape)) response->data_tape = std::make_shared<json::Tape>(std::move(data_tape));
    return message;
}

}  // namespace halcyx::protocol
