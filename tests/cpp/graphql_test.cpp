// The four typed operations: their documents and variables as sent, and how the data of a
// reply is read into their records (or refused, with the message the caller gets).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "documents.hpp"
#include "graphql.hpp"
#include "graphql/mutations/manually_trigger_script.hpp"
#include "graphql/mutations/play_sequence.hpp"
#include "graphql/mutations/post_message.hpp"
#include "graphql/queries/basic_system_info.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol.hpp"

namespace {

using namespace halcyx;
using namespace halcyx::graphql;
using mutations::ManuallyTriggerScript;
using mutations::PlaySequence;
using mutations::PostMessage;
using queries::BasicSystemInfo;
namespace mts = mutations::manually_trigger_script;

// Checks, for four generated operations, the GraphQL document each sends, the variables object it
// writes, and how its typed decode turns the data of a reply into a record or an error message.
// The static assertions first pin, at compile time, that each wrapped operation meets the
// GraphQLOperation concept. The decoding cases pass through the same inbound-envelope decoder the
// receiver uses before the operation's own decode sees the data. The show overloads flatten every
// outcome into one line, so each table case is a single string comparison and SCOPED_TRACE names
// the failing case.
static_assert(GraphQLOperation<QueryOperation<BasicSystemInfo>>);
static_assert(GraphQLOperation<QueryOperation<ManuallyTriggerScript>>);
static_assert(GraphQLOperation<QueryOperation<PlaySequence>>);
static_assert(GraphQLOperation<QueryOperation<PostMessage>>);

// Reads a JSON literal for a case. An unreadable literal fails the test without stopping it and
// yields a default Value, so the remaining cases still run and report.
json::Value parse(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// The doubled braces fill the Variables record's single input member with action, then path. The
// decoding tests pass placeholder arguments because variables play no part in reading a reply.
QueryOperation<ManuallyTriggerScript> trigger(mts::ScriptTriggerAction action, std::string path) {
    return QueryOperation<ManuallyTriggerScript>(ManuallyTriggerScript::Variables{{std::move(action), std::move(path)}});
}

// Takes the message as JSON text, so a case can give any shape, null and scalars included, and
// compare it with what goes out.
QueryOperation<PostMessage> post(std::string channel, std::string_view message_json) {
    return QueryOperation<PostMessage>(PostMessage::Variables{{std::move(channel), parse(message_json)}});
}

QueryOperation<PlaySequence> play(std::string project_path) {
    return QueryOperation<PlaySequence>(PlaySequence::Variables{{std::move(project_path)}});
}

// Each document must equal the stored text for its operation name exactly, and its byte length is
// pinned as well. A change made to the stored document alone therefore still fails here.
TEST(OperationDocuments, AreSentByteForByte) {
    struct Case {
        std::string_view document;
        std::string expected;
        std::size_t length;
    };
    const Case cases[] = {
        {QueryOperation<BasicSystemInfo>(BasicSystemInfo::Variables{}).get_document(), halcyx::test::document("BasicSystemInfo"), 89},
        {trigger({}, "p").get_document(), halcyx::test::document("ManuallyTriggerScript"), 159},
        {play("p").get_document(), halcyx::test::document("PlaySequence"), 105},
        {post("c", "null").get_document(), halcyx::test::document("PostMessage"), 82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.document, c.expected);
        EXPECT_EQ(c.document.size(), c.length);
    }
}

// Keys come out sorted at every depth whatever the input order: the message
// {"z":1,"a":{"y":[true],"b":null}} is written with a before z and b before y. Numbers are written
// in shortest form, so -2.50 becomes -2.5. The largest unsigned 64-bit integer passes through
// without loss. In a path the quote and newline are escaped, while non-ASCII bytes are copied as
// they are.
TEST(OperationVariables, AreAlwaysAnObjectWrittenInNameOrder) {
    // An unknown word yields an action that keeps its text: the restart case below is written back
    // out unchanged, with no check against the known actions.
    auto other = mts::ScriptTriggerAction::from_json_string("restart");
    struct Case {
        json::Value variables;
        std::string_view expected;
    };
    const Case cases[] = {
        // No variables still sends an object.
        {QueryOperation<BasicSystemInfo>(BasicSystemInfo::Variables{}).get_variables(), "{}"},
        {trigger({mts::ScriptTriggerAction::Kind::START, {}}, "/scripts/a b.js").get_variables(),
         R"({"input":{"action":"START","path":"/scripts/a b.js"}})"},
        {trigger({mts::ScriptTriggerAction::Kind::STOP, {}}, "x").get_variables(),
         R"({"input":{"action":"STOP","path":"x"}})"},
        // Other actions and paths go out unchecked.
        {trigger(other, "").get_variables(), R"({"input":{"action":"restart","path":""}})"},
        {trigger(mts::ScriptTriggerAction::from_json_string("STOP"), "q\"\n\xC3\xA9").get_variables(),
         "{\"input\":{\"action\":\"STOP\",\"path\":\"q\\\"\\n\xC3\xA9\"}}"},
        {play("/projects/show").get_variables(), R"({"input":{"projectPath":"/projects/show"}})"},
        // The message is whatever JSON the caller gave, null included.
        {post("ch", R"({"z":1,"a":{"y":[true],"b":null}})").get_variables(),
         R"({"input":{"channel":"ch","message":{"a":{"b":null,"y":[true]},"z":1}}})"},
        {post("ch", "[1,\"two\",{}]").get_variables(), R"({"input":{"channel":"ch","message":[1,"two",{}]}})"},
        {post("ch", "-2.50").get_variables(), R"({"input":{"channel":"ch","message":-2.5}})"},
        {post("ch", "18446744073709551615").get_variables(),
         R"({"input":{"channel":"ch","message":18446744073709551615}})"},
        {post("ch", "null").get_variables(), R"({"input":{"channel":"ch","message":null}})"},
        {post("ch", "\"text\"").get_variables(), R"({"input":{"channel":"ch","message":"text"}})"},
    };
    // The ASSERT ends the test at the first variables value that is not an object, before its text
    // is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(c.variables.is_object());
        EXPECT_EQ(json::to_string(c.variables), c.expected);
    }
}

// A raw response as the receiver hands it over: read from an inbound envelope.
RawResponse raw_response(std::string_view body) {
    // Wraps the body as the data member of an inbound graphql_response envelope with a fixed
    // request id. The RawResponse therefore comes from the same protocol decoder the receiver
    // uses, and the body must carry its own data, errors and extensions members.
    auto m = protocol::decode(R"({"type":"graphql_response","request_id":1,"data":)" + std::string(body) + "}");
    EXPECT_TRUE(m.has_value()) << body << " -> " << (m ? "" : m.error().message());
    // After a decode failure, which the expectation above has already recorded, or for an envelope
    // without data, an empty RawResponse is returned so the case still produces an outcome.
    if (!m || !m->graphql_response.data) return {};
    return std::move(*m->graphql_response.data);
}

// An absent optional is shown as a dash, so a null name and a missing name give the same text.
std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::string show(const mts::ScriptStatus& s) {
    // Unknown statuses keep their raw text inside Other(...), so "running" and "" stay apart from
    // the known values and from each other.
    if (s.kind == mts::ScriptStatus::Kind::Other) return "Other(" + s.other + ")";
    return std::string(s.to_json_string());
}

std::string show(const queries::basic_system_info::ResponseData& d) {
    return "serial=" + d.system.serial + " version=" + d.system.version + " name=" + show(d.system.name);
}
std::string show(const mts::ResponseData& d) {
    const auto& script = d.manually_trigger_script.script;
    // A null or absent script shows as script=-, and a script whose status is null or absent shows
    // as status=-.
    if (!script) return "script=-";
    return "status=" + (script->status ? show(*script->status) : "-");
}
std::string show(const mutations::play_sequence::ResponseData& d) { return "id=" + d.play_sequence.id; }
std::string show(const mutations::post_message::ResponseData&) { return "ok"; }

// The outcome of decoding `data` with operation Q: the record's summary or the error message.
template <class Q, class Op>
std::string decode_data(const Op& op, std::string_view data) {
    // Nests the given text as the data member of the reply, so the text is exactly what the
    // operation's typed decode reads as its response data. A decode failure yields its message
    // after "error: ", a reply without data yields "no data", and any other reply yields the
    // record's summary.
    auto typed = op.decode(raw_response(R"({"data":)" + std::string(data) + "}"));
    if (!typed) return "error: " + typed.error().message;
    if (!typed->data) return "no data";
    return show(*typed->data);
}

// Picks which of the four operations decodes a case's data. The arguments used to build each
// operation are placeholders, since only decoding is under test.
enum class Op { SystemInfo, TriggerScript, PlaySequence, PostMessage };

std::string decode_as(Op op, std::string_view data) {
    switch (op) {
    case Op::SystemInfo: return decode_data<BasicSystemInfo>(QueryOperation<BasicSystemInfo>(BasicSystemInfo::Variables{}), data);
    case Op::TriggerScript: return decode_data<ManuallyTriggerScript>(trigger({}, "p"), data);
    case Op::PlaySequence: return decode_data<PlaySequence>(play("p"), data);
    case Op::PostMessage: return decode_data<PostMessage>(post("c", "null"), data);
    }
    // Reached only for a value outside the four enumerators. It returns an empty outcome that no
    // case expects.
    return {};
}

// Records may arrive as objects or as arrays read in field order: [["seq-2"]] fills ResponseData's
// playSequence and then its id. Object keys match case-sensitively, unknown keys such as seq or ID
// are ignored, and a null optional equals an absent one. A field that does not fit ends decoding.
// Its message gives the JSON type (and value for scalars) and the expected string or record type,
// with the record named at its nesting level, as in PlaySequencePlaySequence.
TEST(TypedDecoding, ReadsRecordsOrNamesTheFirstMismatch) {
    struct Case {
        Op op;
        std::string_view data;
        std::string_view expected;
        bool prefix = false;  // the message's wording past this start is free
    };
    const Case cases[] = {
        // play_sequence
        {Op::PlaySequence, R"({"playSequence":{"id":"seq-1"}})", "id=seq-1"},
        {Op::PlaySequence, R"({"other":[1,{"x":null}],"playSequence":{"seq":5,"id":"","ID":true}})", "id="},
        {Op::PlaySequence, R"({"playSequence":{}})", "error: missing field `id`"},
        {Op::PlaySequence, R"({"playsequence":{"id":"x"}})", "error: missing field `playSequence`"},
        {Op::PlaySequence, R"({})", "error: missing field `playSequence`"},
        {Op::PlaySequence, R"({"playSequence":null})",
         "error: invalid type: null, expected struct PlaySequencePlaySequence"},
        {Op::PlaySequence, R"({"playSequence":"x"})",
         "error: invalid type: string \"x\", expected struct PlaySequencePlaySequence"},
        {Op::PlaySequence, R"({"playSequence":{"id":null}})", "error: invalid type: null, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":5}})", "error: invalid type: integer `5`, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":-5}})", "error: invalid type: integer `-5`, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":1.5}})",
         "error: invalid type: floating point `1.5`, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":true}})",
         "error: invalid type: boolean `true`, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":false}})",
         "error: invalid type: boolean `false`, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":[]}})", "error: invalid type: sequence, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":{}}})", "error: invalid type: map, expected a string"},
        {Op::PlaySequence, R"({"playSequence":{"id":"say \"hi\"\n"}})", "id=say \"hi\"\n"},
        {Op::PlaySequence, "5", "error: invalid type: integer `5`, expected struct ResponseData"},
        {Op::PlaySequence, R"("x")", "error: invalid type: string \"x\", expected struct ResponseData"},
        {Op::PlaySequence, R"([["seq-2"]])", "id=seq-2"},
        {Op::PlaySequence, R"({"playSequence":[]})", "error: invalid length ", true},
        {Op::PlaySequence, R"({"playSequence":["a","b"]})", "error: invalid length ", true},
        {Op::PlaySequence, R"([])", "error: invalid length ", true},
        // manually_trigger_script
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":"RUNNING"}}})", "status=RUNNING"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":"LOADED"}}})", "status=LOADED"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":"ERROR"}}})", "status=ERROR"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":"running"}}})", "status=Other(running)"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":""}}})", "status=Other()"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":null}}})", "status=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{}}})", "status=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":null}})", "script=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{}})", "script=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":5}}})",
         "error: invalid type: integer `5`, expected a string"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":{"status":["RUNNING"]}}})",
         "error: invalid type: sequence, expected a string"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":{"script":5}})",
         "error: invalid type: integer `5`, expected struct ManuallyTriggerScriptManuallyTriggerScriptScript"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":null})",
         "error: invalid type: null, expected struct ManuallyTriggerScriptManuallyTriggerScript"},
        {Op::TriggerScript, R"({"manually_trigger_script":{"script":null}})",
         "error: missing field `manuallyTriggerScript`"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":[["LOADED"]]})", "status=LOADED"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":[[null]]})", "status=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":[null]})", "script=-"},
        {Op::TriggerScript, R"({"manuallyTriggerScript":[[]]})", "error: invalid length ", true},
        {Op::TriggerScript, R"({"manuallyTriggerScript":[]})", "error: invalid length ", true},
        // basic_system_info
        {Op::SystemInfo, R"({"system":{"serial":"S1","version":"1.2","name":"Rig"}})",
         "serial=S1 version=1.2 name=Rig"},
        {Op::SystemInfo, R"({"system":{"serial":"S1","version":"1.2","name":null}})", "serial=S1 version=1.2 name=-"},
        {Op::SystemInfo, R"({"system":{"serial":"S1","version":"1.2"}})", "serial=S1 version=1.2 name=-"},
        {Op::SystemInfo, R"({"system":{"version":"1.2","name":"Rig"}})", "error: missing field `serial`"},
        {Op::SystemInfo, R"({"system":{"serial":"S1"}})", "error: missing field `version`"},
        {Op::SystemInfo, R"({"system":{"serial":"S1","version":"1.2","name":5}})",
         "error: invalid type: integer `5`, expected a string"},
        {Op::SystemInfo, R"({"system":{"serial":7,"version":"1.2"}})",
         "error: invalid type: integer `7`, expected a string"},
        {Op::SystemInfo, R"({"system":null})", "error: invalid type: null, expected struct BasicSystemInfoSystem"},
        {Op::SystemInfo, R"({"system":["S1","1.2",null]})", "serial=S1 version=1.2 name=-"},
        {Op::SystemInfo, R"([["S1","1.2","Rig"]])", "serial=S1 version=1.2 name=Rig"},
        {Op::SystemInfo, R"({"system":["S1","1.2"]})", "error: invalid length ", true},
        {Op::SystemInfo, R"({"system":["S1","1.2",null,null]})", "error: invalid length ", true},
        {Op::SystemInfo, "true", "error: invalid type: boolean `true`, expected struct ResponseData"},
        // post_message: any object, only the empty array
        {Op::PostMessage, R"({"postMessage":true})", "ok"},
        {Op::PostMessage, R"({"postMessage":{"deep":[1,{"x":null}]},"x":1})", "ok"},
        {Op::PostMessage, "{}", "ok"},
        {Op::PostMessage, "[]", "ok"},
        {Op::PostMessage, "[true]", "error: invalid length ", true},
        {Op::PostMessage, R"("x")", "error: invalid type: string \"x\", expected struct ResponseData"},
        {Op::PostMessage, "1.5", "error: invalid type: floating point `1.5`, expected struct ResponseData"},
        {Op::PostMessage, "false", "error: invalid type: boolean `false`, expected struct ResponseData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        std::string outcome = decode_as(c.op, c.data);
        // For invalid-length cases only the start of the message is fixed, so the outcome is cut
        // to the expected length before comparing, and the full outcome is printed on failure.
        if (c.prefix) EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << outcome;
        else EXPECT_EQ(outcome, c.expected);
    }
}

// A typed response in one line: its data (the sequence id), errors and extensions, or the
// decoding failure.
std::string shown(const Result<QueryOperation<PlaySequence>::Response, DecodeError>& typed) {
    // Errors go through debug_errors, and extensions are re-wrapped as a JSON Value to be written.
    // An empty error list therefore prints [], while absent errors print none.
    if (!typed) return "error: " + typed.error().message;
    std::string out = "data " + (typed->data ? typed->data->play_sequence.id : "none");
    out += " errors " + (typed->errors ? debug_errors(*typed->errors) : "none");
    out += " extensions " + (typed->extensions ? json::to_string(json::Value(*typed->extensions)) : "none");
    return out;
}

// Errors and extensions are carried beside the data whether data is present or not. When a field
// inside data is null where a record is required, the outcome depends on errors. A non-empty list
// makes the decode succeed with no data and the errors kept. Null or empty errors leave the type
// mismatch as the failure. An empty list that is present is kept as [] rather than collapsed to
// none.
TEST(DecodeResponse, KeepsErrorsAndExtensionsBesideTheTypedData) {
    struct Case {
        std::string response;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Without data it succeeds and keeps the errors.
        {R"({"data":null,"errors":[{"message":"denied"}],"extensions":{"t":1}})",
         R"(data none errors [Error { message: "denied", locations: None, path: None, extensions: None }] extensions {"t":1})"},
        {"{}", "data none errors none extensions none"},
        {R"({"data":{"playSequence":{"id":"s"}},"errors":[{"message":"a"},{"message":"b"}]})",
         R"(data s errors [Error { message: "a", locations: None, path: None, extensions: None }, Error { message: "b", locations: None, path: None, extensions: None }] extensions none)"},
        // An empty error list stays present.
        {R"({"data":{"playSequence":{"id":"s"}},"errors":[]})", "data s errors [] extensions none"},
        // A gateway that fails an operation names its field null and gives the reason in
        // errors: the errors are kept and the data dropped.
        {R"({"data":{"playSequence":null},"errors":[{"message":"boom"}],"extensions":{"t":1}})",
         R"(data none errors [Error { message: "boom", locations: None, path: None, extensions: None }] extensions {"t":1})"},
        // Without an error to report, the mismatch is the failure.
        {R"({"data":{"playSequence":null}})", "error: invalid type: null, expected struct PlaySequencePlaySequence"},
        {R"({"data":{"playSequence":null},"errors":null})", "error: invalid type: null, expected struct PlaySequencePlaySequence"},
        {R"({"data":{"playSequence":null},"errors":[]})", "error: invalid type: null, expected struct PlaySequencePlaySequence"},
    };
    // One operation decodes every case, and the project path it was built with plays no part in
    // any expected outcome.
    auto op = play("/p");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(shown(op.decode(raw_response(c.response))), c.expected);
    }
}

}  // namespace
