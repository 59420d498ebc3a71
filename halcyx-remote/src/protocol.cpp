// Encoding request envelopes and strictly decoding reply envelopes.
#include "protocol.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace halcyx::protocol {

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
    json::write_string(e.text, m.document);
    e.text += R"(,"variable_values":)";
    json::write(e.text, m.variable_values);
    e.text += '}';
    return e;
}

namespace {

constexpr std::string_view reply_tag = "graphql_response";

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

}  // namespace

Result<MessageFromGateway, json::ReadError> decode(std::string_view text, DecodeSettings settings) {
    // The response's data sits at "data" of the envelope's "data"; as text it is written while
    // it is read, without ever being built (the array forms of the envelope keep it a value).
    static constexpr std::string_view data_place[] = {"data", "data"};
    std::string data_text;
    json::ReadSettings read_settings{.valid_utf8 = settings.valid_utf8};
    if (settings.data_as_text) {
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
    return message;
}

}  // namespace halcyx::protocol
