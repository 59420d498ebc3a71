// Error texts users read: client and library error displays, debug renderings of GraphQL error
// lists, and GraphQL errors written back as JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "error.hpp"
#include "graphql.hpp"
#include "json/debug.hpp"
#include "json/nonprintable.hpp"
#include "json/reader.hpp"
#include "protocol.hpp"

namespace {

using namespace halcyx;
using graphql::GraphQLError;
using graphql::GraphQLLocation;
using graphql::GraphQLPathFragment;
using namespace std::string_literals;

// Parses text that the test expects to be a JSON object. If it is not, a failure is recorded and
// an empty object is returned, so the remaining checks still run.
json::Object object(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v.has_value() && v->is_object()) << text;
    return v && v->is_object() ? v->as_object() : json::Object{};
}

// Each client error is checked three ways: its display text, its debug rendering, and the kind it
// gets once converted to HalcyxError. Close, unknown, sender-shutdown and binary errors all become
// NoResponse. Send errors become SessionLost.
TEST(ClientError, DisplayDebugAndConversion) {
    struct Case {
        client::Error error;
        std::string_view display;
        std::string_view debug;
        HalcyxError::Kind kind;  // once converted for facade callers
    };
    using E = client::Error;
    using K = HalcyxError::Kind;
    // The re-wrapped cases show that decode() treats its argument as plain text. An inner error's
    // prefix is repeated in full, and its debug form is quoted again.
    const Case cases[] = {
        {E::unknown("no response"), "unknown: no response", R"~(Unknown("no response"))~", K::NoResponse},
        {E::close("(unknown reason)"), "got close frame, reason: (unknown reason)", R"~(Close("(unknown reason)"))~", K::NoResponse},
        {E::close("bye"), "got close frame, reason: bye", R"~(Close("bye"))~", K::NoResponse},
        {E::decode("Received message for unknown request"),
         "message decode error, reason: Received message for unknown request",
         R"~(Decode("Received message for unknown request"))~", K::Decode},
        {E::send("send failed because receiver is gone"),
         "message sending error, reason: send failed because receiver is gone",
         R"~(Send("send failed because receiver is gone"))~", K::SessionLost},
        {E::sender_shutdown("Couldn't shutdown sender"), "sender shutdown error, reason: Couldn't shutdown sender",
         R"~(SenderShutdown("Couldn't shutdown sender"))~", K::NoResponse},
        {E::binary_messages_not_supported(), "binary messages not yet supported", "BinaryMessagesNotSupported", K::NoResponse},
        {E::gateway_error("boom"), "boom", R"~(GatewayError("boom"))~", K::Gateway},
        {E::gateway_error(""), "", R"~(GatewayError(""))~", K::Gateway},
        {E::internal("out of memory"), "out of memory", R"~(Internal("out of memory"))~", K::Internal},
        // A re-wrapped error shows the inner display text, prefix and all.
        {E::decode(E::decode("x").display()), "message decode error, reason: message decode error, reason: x",
         R"~(Decode("message decode error, reason: x"))~", K::Decode},
        {E::decode(E::close("bye").display()), "message decode error, reason: got close frame, reason: bye",
         R"~(Decode("got close frame, reason: bye"))~", K::Decode},
        // Debug quoting escapes; display leaves the text alone.
        {E::decode("expected value at line 1 column 1: \"x\"\n"),
         "message decode error, reason: expected value at line 1 column 1: \"x\"\n",
         R"~(Decode("expected value at line 1 column 1: \"x\"\n"))~", K::Decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Facade callers only ever see the display text, as a generic error.
        HalcyxError converted = c.error;
        ASSERT_NE(converted.get_if<HalcyxError::GenericError>(), nullptr);
        EXPECT_EQ(converted.display(), c.display);
        EXPECT_EQ(converted.kind(), c.kind);
    }
}

// A key fragment and an index fragment are built from the same braced initialiser form. The string
// or int32 argument picks which one.
GraphQLPathFragment key(std::string k) { return {std::move(k)}; }
GraphQLPathFragment index(std::int32_t i) { return {i}; }

// Only the message is set. The optional members keep their defaults, which the renderings show as
// None or null.
GraphQLError message_only(std::string message) {
    GraphQLError e;
    e.message = std::move(message);
    return e;
}

GraphQLError cannot_query_field() {
    return {"Cannot query field", std::vector<GraphQLLocation>{{1, 9}}, std::nullopt, std::nullopt};
}

// The display texts are checked for each HalcyxError variant, and kind and display are checked
// separately. An empty GraphQL error list still shows as "GraphQL errors: []".
TEST(HalcyxErrorDisplay, EachVariant) {
    EXPECT_EQ(HalcyxError::communication("x").display(), "Communication error: x");
    EXPECT_EQ(HalcyxError::communication("x").kind(), HalcyxError::Kind::Communication);
    EXPECT_EQ(HalcyxError::generic("x").kind(), HalcyxError::Kind::Generic);
    EXPECT_EQ(HalcyxError(HalcyxError::GraphQLErrors{}).kind(), HalcyxError::Kind::GraphQL);
    // The kind travels beside the variant and leaves the text alone.
    EXPECT_EQ(HalcyxError::communication("x", HalcyxError::Kind::Generic).display(), "Communication error: x");
    EXPECT_EQ(kind_name(HalcyxError::Kind::SessionLost), "session_lost");
    EXPECT_EQ(HalcyxError::generic("unknown: no response").display(), "unknown: no response");
    EXPECT_EQ(HalcyxError(HalcyxError::GraphQLErrors{}).display(), "GraphQL errors: []");
    EXPECT_EQ(HalcyxError(HalcyxError::GraphQLErrors{{cannot_query_field()}}).display(),
              R"~(GraphQL errors: [Error { message: "Cannot query field", locations: Some([Location { line: 1, column: 9 }]), path: None, extensions: None }])~");
}

TEST(GraphQLErrorList, DebugRendering) {
    struct Case {
        std::vector<GraphQLError> errors;
        std::string_view expected;
    };
    // The cases show several rules. -2147483647 - 1 writes INT32_MIN, because 2147483648 alone
    // does not fit an int. Object keys come out in byte order, so z, a, m, é becomes a, m, z, é.
    // -0 becomes Number(-0.0) and 1.5e3 becomes Number(1500.0). 18446744073709551615 stays an
    // integer, while one more becomes the float 1.8446744073709552e19.
    const Case cases[] = {
        {{}, "[]"},
        {{cannot_query_field()},
         R"~([Error { message: "Cannot query field", locations: Some([Location { line: 1, column: 9 }]), path: None, extensions: None }])~"},
        // Quoting: the usual backslash escapes, \0, \u{..} for other non-printables, the rest as is.
        {{message_only("say \"hi\" \\ \n\r\t\0 \x1b \x7f \xC2\x85 ' / caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s)},
         "[Error { message: \"say \\\"hi\\\" \\\\ \\n\\r\\t\\0 \\u{1b} \\u{7f} \\u{85} ' / caf\xC3\xA9 \xE2\x82\xAC "
         "\xF0\x9F\x98\x80\", locations: None, path: None, extensions: None }]"},
        {{{"a", std::vector<GraphQLLocation>{{-1, 0}, {2147483647, -2147483647 - 1}}, std::vector<GraphQLPathFragment>{},
           std::nullopt},
          {"b", std::vector<GraphQLLocation>{},
           std::vector<GraphQLPathFragment>{key("system"), index(0), key("1"), index(-2147483647 - 1), key("q\"")}, std::nullopt}},
         R"~([Error { message: "a", locations: Some([Location { line: -1, column: 0 }, Location { line: 2147483647, column: -2147483648 }]), path: Some([]), extensions: None }, )~"
         R"~(Error { message: "b", locations: Some([]), path: Some([Key("system"), Index(0), Key("1"), Index(-2147483648), Key("q\"")]), extensions: None }])~"},
        // Nested objects list their entries by key; numbers in JSON notation.
        {{{"e", std::nullopt, std::nullopt,
           object(R"~({"info":{"z":1,"a":[1,2.5,null,true,false,"s\n",[]],"m":{},"é":{"y":0,"x":-0}}})~")}},
         R"~([Error { message: "e", locations: None, path: None, extensions: Some({"info": Object {"a": Array [Number(1), Number(2.5), Null, Bool(true), Bool(false), String("s\n"), Array []], "m": Object {}, "z": Number(1), "é": Object {"x": Number(-0.0), "y": Number(0)}}}) }])~"},
        {{{"n", std::nullopt, std::nullopt,
           object(R"~({"n":[1.5e3,-7,18446744073709551615,-9223372036854775808,1e21,18446744073709551616,1e-7,0.1]})~")}},
         R"~([Error { message: "n", locations: None, path: None, extensions: Some({"n": Array [Number(1500.0), Number(-7), Number(18446744073709551615), Number(-9223372036854775808), Number(1e21), Number(1.8446744073709552e19), Number(1e-7), Number(0.1)]}) }])~"},
        {{{"k", std::nullopt, std::nullopt, object(R"~({"a\"b\u0001":"x\ty"})~")}},
         R"~([Error { message: "k", locations: None, path: None, extensions: Some({"a\"b\u{1}": String("x\ty")}) }])~"},
        {{{"", std::nullopt, std::nullopt, json::Object{}}},
         R"~([Error { message: "", locations: None, path: None, extensions: Some({}) }])~"},
    };
    // The GraphQL error variant's display must be exactly "GraphQL errors: " followed by the
    // list's debug rendering.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(debug_errors(c.errors), c.expected);
        EXPECT_EQ(HalcyxError(HalcyxError::GraphQLErrors{c.errors}).display(),
                  "GraphQL errors: " + std::string(c.expected));
    }
}

// Encodes one code point as UTF-8 in one to four bytes, chosen by range. For example, 0xe9 gives
// 0xc0|3 and 0x80|0x29, which is C3 A9. Surrogates are not rejected, so 0xd800 can be fed to
// quoted() as raw bytes.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// A gateway's text must not reach a terminal with characters that are invisible or that
// reorder what follows (a right-to-left override in an error message would).
TEST(DebugQuote, EscapesByGeneralCategory) {
    // Each case pairs a code point with its expected escape, or with null when it must pass
    // through unchanged.
    struct Case {
        char32_t cp;
        const char* escaped;  // null: written as it is
    };
    // The escaped categories are control, format, surrogate, private-use, unassigned, and line,
    // paragraph and space separators other than ASCII space. Letters, marks, symbols and the
    // ranged ideograph and syllable blocks pass through.
    const Case cases[] = {
        {0x01, "\\u{1}"},          {0x1b, "\\u{1b}"},        {0x7f, "\\u{7f}"},            // Cc
        {0x85, "\\u{85}"},         {0x9f, "\\u{9f}"},                                      // Cc (C1)
        {0xad, "\\u{ad}"},         {0x61c, "\\u{61c}"},      {0x200b, "\\u{200b}"},        // Cf
        {0x200e, "\\u{200e}"},     {0x202a, "\\u{202a}"},    {0x202e, "\\u{202e}"},        // Cf: bidi
        {0x2066, "\\u{2066}"},     {0x2069, "\\u{2069}"},    {0xfeff, "\\u{feff}"},        // Cf: isolates, BOM
        {0xfff9, "\\u{fff9}"},     {0xe0001, "\\u{e0001}"},  {0x110bd, "\\u{110bd}"},      // Cf
        {0xd800, "\\u{d800}"},     {0xdfff, "\\u{dfff}"},                                  // Cs
        {0xe000, "\\u{e000}"},     {0xf8ff, "\\u{f8ff}"},    {0xf0000, "\\u{f0000}"},      // Co
        {0x10fffd, "\\u{10fffd}"},                                                         // Co
        {0x378, "\\u{378}"},       {0xfdd0, "\\u{fdd0}"},    {0xfffe, "\\u{fffe}"},        // Cn
        {0xffff, "\\u{ffff}"},     {0x2fffe, "\\u{2fffe}"},  {0xe0000, "\\u{e0000}"},      // Cn
        {0x10ffff, "\\u{10ffff}"},                                                         // Cn
        {0x2028, "\\u{2028}"},     {0x2029, "\\u{2029}"},                                  // Zl, Zp
        {0xa0, "\\u{a0}"},         {0x1680, "\\u{1680}"},    {0x2000, "\\u{2000}"},        // Zs
        {0x202f, "\\u{202f}"},     {0x3000, "\\u{3000}"},                                  // Zs
        {' ', nullptr},            {'~', nullptr},           {0xa1, nullptr},              // printable
        {0xe9, nullptr},           {0x301, nullptr},         {0x20ac, nullptr},            // L, Mn, Sc
        {0x4e00, nullptr},         {0x9fff, nullptr},        {0xac00, nullptr},            // ranged entries
        {0xd7a3, nullptr},         {0x1f600, nullptr},       {0x1fbf9, nullptr},
        {0x20000, nullptr},        {0x31350, nullptr},       {0x323af, nullptr},           // Unicode 15.0
        {0xfffd, nullptr},         {0x1d400, nullptr},
    };
    // The character sits between "a" and "b". An escape that swallowed or changed a neighbouring
    // byte would therefore show in the comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
        std::string raw = utf8(c.cp);
        EXPECT_EQ(json::quoted("a" + raw + "b"), "\"a" + (c.escaped ? std::string(c.escaped) : raw) + "b\"");
    }
    // The generated table is well formed, so the lookup's binary search holds.
    EXPECT_STREQ(json::nonprintable::unicode_version, "15.0.0");
    const auto& ranges = json::nonprintable::ranges;
    // Each range must have first <= last, and must start more than one past the previous range's
    // end. This keeps the table sorted, non-overlapping and without adjacent ranges left unmerged.
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        EXPECT_LE(ranges[i].first, ranges[i].last) << i;
        if (i > 0) {
            EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << i;
        }
    }
    // The last range must reach U+10FFFF. An empty table yields 0 here and so fails.
    EXPECT_EQ(std::size(ranges) ? ranges[std::size(ranges) - 1].last : 0u, 0x10ffffu);
}

TEST(GraphQLErrorJson, FourMembersInOrderAbsentAsNull) {
    struct Case {
        GraphQLError error;
        std::string_view expected;
    };
    const Case cases[] = {
        {message_only("m"), R"~({"message":"m","locations":null,"path":null,"extensions":null})~"},
        {message_only("q\"\\\n\x01/\x7f\xC3\xA9"), "{\"message\":\"q\\\"\\\\\\n\\u0001/\x7f\xC3\xA9\",\"locations\":null,\"path\":null,\"extensions\":null}"},
        {{"m", std::vector<GraphQLLocation>{}, std::vector<GraphQLPathFragment>{}, json::Object{}},
         R"~({"message":"m","locations":[],"path":[],"extensions":{}})~"},
        {{"Cannot query field", std::vector<GraphQLLocation>{{1, 9}, {-3, 2147483647}},
          std::vector<GraphQLPathFragment>{key("system"), index(0), key("1"), index(-2147483647 - 1)}, object(R"~({"info":{"z":[1.5e3],"a":null}})~")},
         R"~({"message":"Cannot query field","locations":[{"line":1,"column":9},{"line":-3,"column":2147483647}],)~"
         R"~("path":["system",0,"1",-2147483648],"extensions":{"info":{"a":null,"z":[1500.0]}}})~"},
    };
    // Each error is written into a fresh string, so the output holds that error alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        graphql::write_error(out, c.error);
        EXPECT_EQ(out, c.expected);
        // What is written reads back as the same error.
        auto m = protocol::decode(R"~({"type":"graphql_response","request_id":1,"data":{"errors":[)~" + out + "]}}");
        ASSERT_TRUE(m.has_value()) << m.error().message();
        ASSERT_TRUE(m->graphql_response.data && m->graphql_response.data->errors);
        ASSERT_EQ(m->graphql_response.data->errors->size(), 1u);
        EXPECT_EQ(m->graphql_response.data->errors->front(), c.error);
    }
}

}  // namespace
