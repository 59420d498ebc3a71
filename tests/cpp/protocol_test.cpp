// The gateway envelopes and the session metadata: exact outbound bytes, and the strict
// reading of replies (what is accepted, what makes a message undecodable).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "graphql.hpp"
#include "halcyx/session.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol.hpp"

namespace {

using namespace halcyx;
using json::Value;

// Returns the read Value. On a failed read it flags a non-fatal failure naming the text and
// returns a default Value, so the test continues.
Value parse(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// Returns the quoted, escaped form that the JSON writer gives text. It predicts the token and
// document inside expected envelopes.
std::string quoted_json(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// The keys come in the order type, auth_token, request_id, document, variable_values, which is not
// sorted, while variable_values itself is written canonically. request_id covers both 0 and the
// uint64 maximum. The variables may be any JSON value, not only an object.
TEST(OutboundEnvelope, HasFiveKeysInFixedOrder) {
    struct Case {
        std::string_view token;
        std::uint64_t id;
        std::string_view document;
        Value variables;
        std::string_view expected;
    };
    const Case cases[] = {
        {"tok", 0, "query { a }", Value(json::Object{}),
         R"({"type":"graphql","auth_token":"tok","request_id":0,"document":"query { a }","variable_values":{}})"},
        {"tok", 1, "q", Value(nullptr),
         R"({"type":"graphql","auth_token":"tok","request_id":1,"document":"q","variable_values":null})"},
        {"", 18446744073709551615u, "", parse(R"([1,"a",null,-1.5,1.5e3])"),
         R"({"type":"graphql","auth_token":"","request_id":18446744073709551615,"document":"","variable_values":[1,"a",null,-1.5,1500.0]})"},
        {"t", 2, "q", Value(5), R"({"type":"graphql","auth_token":"t","request_id":2,"document":"q","variable_values":5})"},
        {"t", 3, "q", Value("s"),
         R"({"type":"graphql","auth_token":"t","request_id":3,"document":"q","variable_values":"s"})"},
        // Variables are written with members sorted at every depth, whatever order they came in.
        {"t", 4, "q", parse(R"({"z":{"b":1,"a":2},"a":[{"d":1,"c":2}],"m":false})"),
         R"({"type":"graphql","auth_token":"t","request_id":4,"document":"q","variable_values":{"a":[{"c":2,"d":1}],"m":false,"z":{"a":2,"b":1}}})"},
        // Texts get the JSON escapes and nothing else.
        {"a\"b\\c", 5, "query {\n\ta(x: \"é/\")\n}\n", Value(json::Object{}),
         R"({"type":"graphql","auth_token":"a\"b\\c","request_id":5,"document":"query {\n\ta(x: \"é/\")\n}\n","variable_values":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The inner braces build the request from token, id, document and variables, in that
        // order.
        protocol::MessageToGateway m{{c.token, c.id, c.document, c.variables}};
        // Besides the text, encode reports where the token's string literal sits, as an offset and
        // a length.
        auto e = protocol::encode(m);
        EXPECT_EQ(e.text, c.expected);
        // The recorded span is exactly the token's string literal, quotes included.
        EXPECT_EQ(e.text.substr(0, e.token_offset), R"({"type":"graphql","auth_token":)");
        EXPECT_EQ(e.text.substr(e.token_offset, e.token_length), quoted_json(c.token));
        EXPECT_EQ(e.text.substr(e.token_offset + e.token_length, 14), R"(,"request_id":)");
        // The same document again (its JSON string kept from the first time): the same text.
        EXPECT_EQ(protocol::encode(m).text, c.expected);
    }
    // Documents changing from request to request.
    for (std::string_view document : {"a", "b\n", "b\n", "", "a"}) {
        auto e = protocol::encode({{"t", 9, document, Value(nullptr)}});
        EXPECT_EQ(e.text, R"({"type":"graphql","auth_token":"t","request_id":9,"document":)" + quoted_json(document) +
                              R"(,"variable_values":null})");
    }
}

// The token holds every ASCII byte from 1 to 0x7F, plus é. Read back, each field equals what went
// in, and the variables, with an escaped NUL nested inside, compare equal to the input value.
TEST(OutboundEnvelope, ReadsBackAsWhatWasEncoded) {
    std::string token;
    for (int c = 1; c < 0x80; ++c) token += static_cast<char>(c);
    token += "é";
    Value vars = parse(R"({"input":{"message":{"k":[1,{"y":null,"x":"\u0000"}]},"channel":"c"}})");
    protocol::MessageToGateway m{{token, 42, "doc\n", vars}};
    Value back = parse(protocol::encode(m).text);
    const auto& o = back.as_object();
    EXPECT_EQ(o.find("auth_token")->as_string(), token);
    EXPECT_EQ(o.find("document")->as_string(), "doc\n");
    EXPECT_EQ(o.find("request_id")->as_unsigned(), 42u);
    EXPECT_EQ(*o.find("variable_values"), vars);
}

TEST(SessionMetadata, DescriptionIsLeftOutWhenAbsent) {
    struct Case {
        std::optional<std::string> description;
        std::string_view expected;
    };
    const Case cases[] = {
        {std::nullopt, R"({"session_type":"graphql"})"},
        {"", R"({"session_type":"graphql","description":""})"},
        {"bench rig", R"({"session_type":"graphql","description":"bench rig"})"},
        {"say \"hi\"\nbye", R"({"session_type":"graphql","description":"say \"hi\"\nbye"})"},
        {"caf\xC3\xA9", "{\"session_type\":\"graphql\",\"description\":\"caf\xC3\xA9\"}"},
        {"\x01/\x7f", "{\"session_type\":\"graphql\",\"description\":\"\\u0001/\x7f\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        session::Metadata m;
        m.description = c.description;
        EXPECT_EQ(session::encode(m), c.expected);
    }
}

// One line per decoded reply: id, then either "nobody" or the response's data, errors (as
// written for callers) and extensions, then the gateway's error text.
std::string summary(const protocol::MessageFromGateway& m) {
    const auto& r = m.graphql_response;
    std::string out = "id=" + std::to_string(r.request_id);
    // No response at all gives "nobody". A response whose members are all absent or null still
    // prints "data=- errors=- ext=-", which keeps the two cases apart.
    if (!r.data) {
        out += " nobody";
    } else {
        // Data read as text or on a tape shows the same as data read as a value; never two.
        if ((r.data->data ? 1 : 0) + (r.data->data_text ? 1 : 0) + (r.data->data_tape ? 1 : 0) > 1) out += " BOTH";
        // Text comes first, then the tape turned back into a Value, then the value. All three
        // forms print alike, so each case needs only one expected line.
        out += " data=" + (r.data->data_text   ? *r.data->data_text
                           : r.data->data_tape ? json::to_string(json::to_value(*r.data->data_tape))
                           : r.data->data      ? json::to_string(*r.data->data)
                                               : std::string("-"));
        out += " errors=";
        if (!r.data->errors) {
            out += '-';
        } else {
            out += '[';
            for (std::size_t i = 0; i < r.data->errors->size(); ++i) {
                if (i) out += ',';
                // write_error appends the form given to callers. As the expected strings show,
                // that is message, locations, path and extensions in that order, with absent
                // members written as null.
                graphql::write_error(out, (*r.data->errors)[i]);
            }
            out += ']';
        }
        // The extensions are wrapped in a Value so the writer sorts them like any object.
        out += " ext=" + (r.data->extensions ? json::to_string(Value(*r.data->extensions)) : std::string("-"));
    }
    out += " error=" + r.error.value_or("-");
    return out;
}

// Wraps body as the data member of an envelope with request_id 5.
std::string reply_with(std::string_view body) {
    return R"({"type":"graphql_response","request_id":5,"data":)" + std::string(body) + "}";
}

// An envelope is either an object with type, request_id and optional data and error, or a
// four-element array in that order. data is likewise an object or a three-element array of data,
// errors and extensions. So ["graphql_response",7,[[1],null,{"k":2}],null] gives id 7, data [1],
// no errors and extensions {"k":2}.
TEST(InboundEnvelope, AcceptedReplies) {
    struct Case {
        std::string text;
        std::string_view expected;
    };
    // In the full error case, "code" and the location's "extra" are dropped, and locations come
    // out line before column. The path keeps strings and integers apart, so "1" stays a key and 0
    // an index. The edge values -2147483648 and 2147483647 are accepted, while the refused cases
    // show that one step beyond fails.
    const Case cases[] = {
        // The tag may stand anywhere; unknown keys are skipped whatever they hold.
        {R"({"request_id":5,"data":{"data":{"a":1}},"type":"graphql_response","trace":[1,2]})",
         "id=5 data={\"a\":1} errors=- ext=- error=-"},
        {R"({"x":1,"type":"graphql_response","x":{"y":2},"request_id":3})", "id=3 nobody error=-"},
        // Neither data nor error.
        {R"({"type":"graphql_response","request_id":5})", "id=5 nobody error=-"},
        {R"({"type":"graphql_response","request_id":5,"data":null,"error":null})", "id=5 nobody error=-"},
        // Both are kept; which one counts is decided when the reply is delivered.
        {R"({"type":"graphql_response","request_id":5,"data":{"data":null},"error":"x"})",
         "id=5 data=- errors=- ext=- error=x"},
        {R"(["graphql_response",5,null,"boom"])", "id=5 nobody error=boom"},
        {R"(["graphql_response",7,[[1],null,{"k":2}],null])", "id=7 data=[1] errors=- ext={\"k\":2} error=-"},
        {R"({"type":"graphql_response","request_id":18446744073709551615})",
         "id=18446744073709551615 nobody error=-"},
        {" \r\n\t{\"type\":\"graphql_response\",\"request_id\":0} \n", "id=0 nobody error=-"},
        // Inside data nothing is checked: repeated names keep the later value, at any depth.
        {reply_with(R"({"data":{"b":1,"a":{"y":1,"x":2,"y":3},"b":[2]}})"),
         "id=5 data={\"a\":{\"x\":2,\"y\":3},\"b\":[2]} errors=- ext=- error=-"},
        {reply_with(R"({"data":"text"})"), "id=5 data=\"text\" errors=- ext=- error=-"},
        {reply_with(R"({"data":false})"), "id=5 data=false errors=- ext=- error=-"},
        {reply_with(R"({"data":0})"), "id=5 data=0 errors=- ext=- error=-"},
        {reply_with(R"({"data":[]})"), "id=5 data=[] errors=- ext=- error=-"},
        {reply_with(R"({"Data":1,"extra":{"data":2,"data":3},"data":{"x":1}})"),
         "id=5 data={\"x\":1} errors=- ext=- error=-"},
        {reply_with("{}"), "id=5 data=- errors=- ext=- error=-"},
        {reply_with(R"({"data":null,"errors":null,"extensions":null})"), "id=5 data=- errors=- ext=- error=-"},
        {reply_with("[null,null,null]"), "id=5 data=- errors=- ext=- error=-"},
        // An empty errors array is present, unlike a missing one.
        {reply_with(R"({"errors":[]})"), "id=5 data=- errors=[] ext=- error=-"},
        {reply_with(R"({"extensions":{"b":{"d":1,"c":2},"a":null}})"),
         "id=5 data=- errors=- ext={\"a\":null,\"b\":{\"c\":2,\"d\":1}} error=-"},
        // Errors: unknown members dropped, null members absent, keys vs indexes by JSON type.
        {reply_with(R"({"data":{"a":1},"errors":[{"message":"m","code":7,)"
                    R"("locations":[{"column":9,"line":1,"extra":0}],)"
                    R"("path":["system",0,"1",-2147483648,2147483647],"extensions":{"code":"X"}}]})"),
         "id=5 data={\"a\":1} errors=[{\"message\":\"m\",\"locations\":[{\"line\":1,\"column\":9}],"
         "\"path\":[\"system\",0,\"1\",-2147483648,2147483647],\"extensions\":{\"code\":\"X\"}}] ext=- error=-"},
        {reply_with(R"({"errors":[{"message":"m","locations":null,"path":null,"extensions":null}]})"),
         "id=5 data=- errors=[{\"message\":\"m\",\"locations\":null,\"path\":null,\"extensions\":null}] ext=- "
         "error=-"},
        {reply_with(R"({"errors":[{"message":"","locations":[],"path":[]}]})"),
         "id=5 data=- errors=[{\"message\":\"\",\"locations\":[],\"path\":[],\"extensions\":null}] ext=- error=-"},
        // Objects may come as arrays read by position.
        {reply_with(R"({"errors":[["m",[[3,4],{"line":-1,"column":0}],["a",1],null]]})"),
         "id=5 data=- errors=[{\"message\":\"m\",\"locations\":[{\"line\":3,\"column\":4},{\"line\":-1,\"column\":0}],"
         "\"path\":[\"a\",1],\"extensions\":null}] ext=- error=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = protocol::decode(c.text);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(summary(*m), c.expected);
        // Data asked for as text or on a tape, and every reply read the general way: the same reply.
        for (int form = 0; form < 3; ++form) {
            for (bool usual_first : {false, true}) {
                auto m2 = protocol::decode(c.text, {.valid_utf8 = true, .data_as_text = form == 1, .data_as_tape = form == 2,
                                                    .usual_shape_first = usual_first});
                ASSERT_TRUE(m2.has_value()) << m2.error().message();
                EXPECT_EQ(summary(*m2), c.expected);
            }
        }
    }
}

// The default decode must refuse each text. The general reader, with data as a value or as text,
// must refuse it with the same message.
TEST(InboundEnvelope, RefusedReplies) {
    // The array envelope needs exactly four elements, and the response and error arrays need their
    // exact counts. Repeated envelope, response or error members are refused even with equal
    // values. request_id must be a non-negative integer within uint64, so 5.0 and 1e2 fail.
    // Location fields and integer path elements must be integers in the 32-bit signed range, and
    // path elements otherwise must be strings.
    const std::string cases[] = {
        // Not one JSON document.
        "",
        "x",
        R"({"type":"graphql_response","request_id":5} x)",
        R"({"type":"graphql_response","request_id":5}{})",
        // Top-level shape and tag.
        R"("graphql_response")",
        "5",
        "null",
        "[]",
        R"(["graphql_response",5])",
        R"(["graphql_response",5,null,null,null])",
        R"(["graphql",5,null,null])",
        R"([5,"graphql_response",null,null])",
        R"({"type":"graphql","request_id":5})",
        R"({"type":"Graphql_Response","request_id":5})",
        R"({"type":5,"request_id":5})",
        R"({"type":null,"request_id":5})",
        R"({"request_id":5})",
        R"({"Type":"graphql_response","request_id":5})",
        R"({"type":"graphql_response","type":"graphql_response","request_id":5})",
        // request_id.
        R"({"type":"graphql_response"})",
        R"({"type":"graphql_response","request_id":-1})",
        R"({"type":"graphql_response","request_id":5.0})",
        R"({"type":"graphql_response","request_id":1e2})",
        R"({"type":"graphql_response","request_id":"5"})",
        R"({"type":"graphql_response","request_id":null})",
        R"({"type":"graphql_response","request_id":18446744073709551616})",
        R"({"type":"graphql_response","request_id":5,"request_id":6})",
        R"({"type":"graphql_response","request_id":5,"request_id":5})",
        // data and error.
        reply_with("5"),
        reply_with(R"("x")"),
        reply_with("true"),
        reply_with("[]"),
        reply_with("[null,null]"),
        reply_with("[null,null,null,null]"),
        R"({"type":"graphql_response","request_id":5,"data":{},"data":{}})",
        R"({"type":"graphql_response","request_id":5,"error":5})",
        R"({"type":"graphql_response","request_id":5,"error":{}})",
        R"({"type":"graphql_response","request_id":5,"error":"a","error":"b"})",
        R"(["graphql_response",5,null,7])",
        // The response object.
        reply_with(R"({"data":1,"data":2})"),
        reply_with(R"({"errors":null,"errors":[]})"),
        reply_with(R"({"extensions":{},"extensions":{}})"),
        reply_with(R"({"errors":{}})"),
        reply_with(R"({"errors":[null]})"),
        reply_with(R"({"extensions":[]})"),
        reply_with(R"({"extensions":"x"})"),
        // Errors.
        reply_with(R"({"errors":[{}]})"),
        reply_with(R"({"errors":[{"locations":[]}]})"),
        reply_with(R"({"errors":[{"message":null}]})"),
        reply_with(R"({"errors":[{"message":5}]})"),
        reply_with(R"({"errors":[{"message":"a","message":"b"}]})"),
        reply_with(R"({"errors":[{"message":"m","path":null,"path":[]}]})"),
        reply_with(R"({"errors":[{"message":"m","extensions":[1]}]})"),
        reply_with(R"({"errors":[["m",null,null]]})"),
        reply_with(R"({"errors":[["m",null,null,null,null]]})"),
        // Locations.
        reply_with(R"({"errors":[{"message":"m","locations":{}}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1,"column":null}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1,"column":2,"line":3}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1.5,"column":2}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1.0,"column":2}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":"1","column":2}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":2147483648,"column":2}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[{"line":1,"column":-2147483649}]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[[1]]}]})"),
        reply_with(R"({"errors":[{"message":"m","locations":[[1,2,3]]}]})"),
        // Path elements.
        reply_with(R"({"errors":[{"message":"m","path":[1.5]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[0.0]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[4294967296]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[2147483648]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[-2147483649]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[null]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[true]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[{}]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":[[]]}]})"),
        reply_with(R"({"errors":[{"message":"m","path":"a"}]})"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto m = protocol::decode(text);
        // The streamed summary(*m) is only built when the assertion fails, that is, when m holds a
        // value.
        ASSERT_FALSE(m.has_value()) << summary(*m);
        for (bool as_text : {false, true}) {
            auto general = protocol::decode(text, {.data_as_text = as_text, .usual_shape_first = false});
            ASSERT_FALSE(general.has_value()) << summary(*general);
            EXPECT_EQ(general.error().message(), m.error().message());
        }
        // Failures carry the reader's positioned description.
        EXPECT_FALSE(m.error().description.empty());
        EXPECT_NE(m.error().message().find(" at line "), std::string::npos);
    }
}

// Replies of the usual shape are read without building the envelope; at the edges of that shape
// (nesting limit, odd spacing, members that look like structure, escapes, numbers at their
// limits) the outcome must be the general reader's, success or failure alike.
TEST(InboundEnvelope, UsualShapeReadsAsTheGeneralReaderDoes) {
    // nested(d) is d '[' followed by d ']'.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Counting the envelope and the data object, nested(126) under data gives 128 levels of
    // nesting and nested(127) gives 129. Under the top-level "x", 127 gives 128 and 128 gives 129.
    // Other texts hide braces and brackets inside strings, spell a name with escapes, repeat
    // members, or break the JSON after the data.
    const std::string cases[] = {
        reply_with(R"({"data":{"system":{"serial":"S","version":"V","name":null}}})"),
        " \n{ \"type\" : \"graphql_response\" ,\r\n\"request_id\" :\t5 , \"data\" : { \"data\" : [ 1 , 2 ] } } \n",
        R"({"x":"}\"{","type":"graphql_response","request_id":7,"data":{"data":{"a":"]"},"y":[{"}":1}],"errors":[]}})",
        R"({"type":"graphql_response","request_id":0,"error":"b\u00e9\"d","data":null})",
        R"({"type":"graphql_response","request_id":18446744073709551615})",
        R"({"type":"graphql_response","request_id":18446744073709551616})",
        R"({"type":"graphql_response","request_id":007})",
        R"({"type":"graphql_response","request_id":5.0})",
        R"({"type":"graphql_response","request_id":-1})",
        R"({"type":"graphql\u005fresponse","request_id":5})",
        R"({"typ\u0065":"graphql_response","type":"graphql_response","request_id":5})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":1,"data":2}})",
        R"({"type":"graphql_response","request_id":5,"request_id":6})",
        R"({"type":"graphql_response","request_id":5,"data":[null,null,null]})",
        R"({"type":"graphql_response","request_id":5,"data":{"extensions":[1]}})",
        R"({"type":"graphql_response","request_id":5,"data":{"errors":[{"message":1}]}})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":1},"x":[1,]})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":"\ud800"}})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":{}}} x)",
        R"({"type":"graphql_response","request_id":5,"data":{"data":{}})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":tru}})",
        R"({"type":"graphql_response","request_id":5,"error":5})",
        R"({"type":"graphql_response","request_id":5,"é":1})",
        R"({"type":"graphql_response","request_id":5,})",
        R"({"request_id":5})",
        R"({"type":"graphql_response","request_id":5,"data":{"data":)" + nested(126) + "}}",
        R"({"type":"graphql_response","request_id":5,"data":{"data":)" + nested(127) + "}}",
        R"({"type":"graphql_response","request_id":5,"x":)" + nested(127) + "}",
        R"({"type":"graphql_response","request_id":5,"x":)" + nested(128) + "}",
    };
    for (const auto& text : cases) {
        // Long nested texts are cut to their first 200 characters in the trace.
        SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
        for (int form = 0; form < 3; ++form) {
            // Default options try the usual shape first, and turning that off forces the general
            // reader. For each data form the two must agree on success or failure, and then on the
            // summary or on the error message.
            auto usual = protocol::decode(text, {.data_as_text = form == 1, .data_as_tape = form == 2});
            auto general = protocol::decode(text, {.data_as_text = form == 1, .data_as_tape = form == 2, .usual_shape_first = false});
            ASSERT_EQ(usual.has_value(), general.has_value()) << (usual ? summary(*usual) : usual.error().message());
            if (usual) EXPECT_EQ(summary(*usual), summary(*general));
            else EXPECT_EQ(usual.error().message(), general.error().message());
        }
    }
}

TEST(InboundEnvelope, MalformedJsonKeepsTheReadersPosition) {
    auto m = protocol::decode("{\"type\":\"graphql_response\",\n\"request_id\":5,\n\"data\":{]}");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().line, 3u);
    EXPECT_EQ(m.error().column, 9u);
}

}  // namespace
