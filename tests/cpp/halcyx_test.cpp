// The facade over a real session: what each operation sends, and how replies become domain
// records or errors.
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "halcyx.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib.hpp"
#include "documents.hpp"
#include "test_gateway.hpp"

namespace halcyx {
namespace {

using test::start_on_worker;
using test::wait_result;
using Lines = std::vector<std::string>;

// Drives the public facade against an in-process test gateway that plays the server side of one
// session. Each case's call runs on a worker coroutine, while the test thread reads the envelope
// the call sent, checks it and answers with a scripted reply. Calls are issued one at a time and
// each waits for its reply, so the gateway side runs in lockstep, with request ids counting up
// from zero. The show overloads turn results into strings: the error variant, its kind and display
// text, or the domain record. Further tests cover a session lost mid-request, failed connects and
// closing the connection when the facade is dropped.
const std::string token = "facade-token";

const std::string system_doc = test::document("BasicSystemInfo");
const std::string trigger_doc = test::document("ManuallyTriggerScript");
const std::string play_doc = test::document("PlaySequence");
const std::string post_doc = test::document("PostMessage");

// Variant, kind and display text.
std::string show(const HalcyxError& e) {
    // The variant is found by trying CommunicationError and then GenericError. Anything else is
    // printed as GraphQLErrors.
    std::string kind = "(" + std::string(kind_name(e.kind())) + "): ";
    if (e.get_if<HalcyxError::CommunicationError>()) return "CommunicationError" + kind + e.display();
    if (e.get_if<HalcyxError::GenericError>()) return "GenericError" + kind + e.display();
    return "GraphQLErrors" + kind + e.display();
}

std::string show(const Script& s) {
    // A script without a status is its own outcome. The fallback after the switch covers status
    // values outside the three enumerators.
    if (!s.status) return "script without status";
    switch (*s.status) {
    case ScriptStatus::LOADED: return "script LOADED";
    case ScriptStatus::RUNNING: return "script RUNNING";
    case ScriptStatus::ERROR: return "script ERROR";
    }
    return "script ?";
}
std::string show(const HalcyxSystemInfo& s) { return "system " + s.serial + " " + s.version + " " + s.name.value_or("(no name)"); }
std::string show(const PlayingSequence& s) { return "sequence " + s.id; }
std::string show(const graphql::RawResponse& r) {
    std::string out = "response data " + (r.data ? json::to_string(*r.data) : "none");
    out += " errors " + (r.errors ? debug_errors(*r.errors) : "none");
    out += " extensions " + (r.extensions ? json::to_string(json::Value(*r.extensions)) : "none");
    return out;
}

// Awaits one facade call and reduces it to a line: the error's summary on failure, "ok" for calls
// whose result carries no value, and otherwise the record's summary.
template <class T>
net::awaitable<std::string> shown(net::awaitable<Result<T, HalcyxError>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return show(r.error());
    if constexpr (std::is_void_v<T>) co_return "ok";
    else co_return show(*r);
}

json::Value parse(std::string_view text) { return *json::read(text); }

// Builds the exact text the facade must send, with members in the order type, auth_token,
// request_id, document, variable_values. The document is written as an escaped JSON string, while
// the variables are pasted in as given. Each case must therefore spell its variables the way the
// facade writes them, with keys sorted.
std::string envelope(std::uint64_t id, std::string_view document, std::string_view variables) {
    std::string out = R"({"type":"graphql","auth_token":")" + token + R"(","request_id":)" + std::to_string(id) +
                      R"(,"document":)";
    json::write_string(out, document);
    return out + R"(,"variable_values":)" + std::string(variables) + "}";
}

// Builds the gateway's reply for a request id. The rest argument supplies its data or error
// members, as each case's reply field does.
std::string reply(std::uint64_t id, std::string_view rest) {
    return R"({"type":"graphql_response","request_id":)" + std::to_string(id) + "," + std::string(rest) + "}";
}

struct Case {
    std::string name;
    // A plain function pointer, so each case's lambda must capture nothing. It receives the one
    // facade shared by all cases.
    net::awaitable<std::string> (*call)(Halcyx&);
    std::string document;
    std::string variables;
    std::string reply;  // the reply envelope's members besides type and request_id
    std::string expected;
};

// The error display includes each error's locations, here the one location given in the reply's
// errors.
const std::string cannot_query =
    R"(GraphQLErrors(graphql): GraphQL errors: [Error { message: "Cannot query field", locations: Some([Location { line: 1, column: 9 }]), path: None, extensions: None }])";

// All cases run one after the other over one session, so failures in between must not end it.
const std::vector<Case> cases = {
    {"system info", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc, "{}",
     R"("data":{"data":{"system":{"serial":"SN-1","version":"2.3.4","name":"Stage \"A\""}}})",
     R"(system SN-1 2.3.4 Stage "A")"},
    {"system info, name null", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc, "{}",
     R"("data":{"data":{"system":{"serial":"SN-1","version":"2","name":null}}})", "system SN-1 2 (no name)"},
    {"system info, name missing", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc, "{}",
     R"("data":{"data":{"system":{"version":"2","serial":"SN-1"}}})", "system SN-1 2 (no name)"},
    {"system info, no data", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc, "{}",
     R"("data":{"data":null})", "GenericError(no_data): GraphQL response contained no data"},
    {"system info, errors win over data", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc,
     "{}",
     R"("data":{"data":{"system":{"serial":"1","version":"2"}},"errors":[{"message":"Cannot query field","locations":[{"line":1,"column":9}]}]})",
     cannot_query},
    {"system info, empty errors list", [](Halcyx& h) { return shown(h.query_basic_system_info()); }, system_doc, "{}",
     R"("data":{"data":{"system":{"serial":"1","version":"2"}},"errors":[]})", "GraphQLErrors(graphql): GraphQL errors: []"},
    {"system info, data of the wrong shape", [](Halcyx& h) { return shown(h.query_basic_system_info()); },
     system_doc, "{}", R"("data":{"data":{"system":{"version":"2"}}})",
     "GenericError(decode): message decode error, reason: missing field `serial`"},

    {"start script", [](Halcyx& h) { return shown(h.start_script("/scripts/a b.js")); }, trigger_doc,
     R"({"input":{"action":"START","path":"/scripts/a b.js"}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":"RUNNING"}}}})", "script RUNNING"},
    {"stop script", [](Halcyx& h) { return shown(h.stop_script(" x/../y ")); }, trigger_doc,
     R"({"input":{"action":"STOP","path":" x/../y "}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":"LOADED"}}}})", "script LOADED"},
    {"start script, status ERROR", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":"ERROR"}}}})", "script ERROR"},
    {"start script, unknown status", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":"running"}}}})", "script ERROR"},
    {"start script, status null", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":null}}}})", "script without status"},
    {"start script, script null", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})", R"("data":{"data":{"manuallyTriggerScript":{"script":null}}})",
     "GenericError(no_data): GraphQL response contained no script object"},
    {"stop script, script missing", [](Halcyx& h) { return shown(h.stop_script("s")); }, trigger_doc,
     R"({"input":{"action":"STOP","path":"s"}})", R"("data":{"data":{"manuallyTriggerScript":{}}})",
     "GenericError(no_data): GraphQL response contained no script object"},
    {"start script, no data", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})", R"("data":{"errors":null})",
     "GenericError(no_data): GraphQL response contained no data"},
    {"start script, numeric status", [](Halcyx& h) { return shown(h.start_script("s")); }, trigger_doc,
     R"({"input":{"action":"START","path":"s"}})",
     R"("data":{"data":{"manuallyTriggerScript":{"script":{"status":3}}}})",
     "GenericError(decode): message decode error, reason: invalid type: integer `3`, expected a string"},

    {"post message", [](Halcyx& h) { return shown(h.post_message("chan/1", parse(R"({"z":[1,"x"],"a":{"c":1,"b":2}})"))); },
     post_doc, R"({"input":{"channel":"chan/1","message":{"a":{"b":2,"c":1},"z":[1,"x"]}}})", R"("data":{"data":null})",
     "ok"},
    {"post message null", [](Halcyx& h) { return shown(h.post_message("c", nullptr)); }, post_doc,
     R"({"input":{"channel":"c","message":null}})", R"("data":{"data":{"postMessage":true}})", "ok"},
    {"post message, no data at all", [](Halcyx& h) { return shown(h.post_message("c", 5)); }, post_doc,
     R"({"input":{"channel":"c","message":5}})", R"("data":{})", "ok"},
    {"post message, errors", [](Halcyx& h) { return shown(h.post_message("c", "text")); }, post_doc,
     R"({"input":{"channel":"c","message":"text"}})",
     R"("data":{"data":null,"errors":[{"message":"no \"channel\"","path":["postMessage",0]}]})",
     R"(GraphQLErrors(graphql): GraphQL errors: [Error { message: "no \"channel\"", locations: None, path: Some([Key("postMessage"), Index(0)]), extensions: None }])"},

    {"play sequence", [](Halcyx& h) { return shown(h.play_sequence("projects/show one")); }, play_doc,
     R"({"input":{"projectPath":"projects/show one"}})",
     R"("data":{"data":{"playSequence":{"id":"seq-42","started":[1,2]}}})", "sequence seq-42"},
    {"play sequence, null result", [](Halcyx& h) { return shown(h.play_sequence("p")); }, play_doc,
     R"({"input":{"projectPath":"p"}})", R"("data":{"data":{"playSequence":null}})",
     "GenericError(decode): message decode error, reason: invalid type: null, expected struct PlaySequencePlaySequence"},
    // A gateway that cannot play names the field null and says why: the why is the answer.
    {"play sequence, null result with errors", [](Halcyx& h) { return shown(h.play_sequence("p")); }, play_doc,
     R"({"input":{"projectPath":"p"}})",
     R"("data":{"data":{"playSequence":null},"errors":[{"message":"no project p","path":["playSequence"]}]})",
     R"(GraphQLErrors(graphql): GraphQL errors: [Error { message: "no project p", locations: None, path: Some([Key("playSequence")]), extensions: None }])"},
    {"play sequence, null result with an empty error list", [](Halcyx& h) { return shown(h.play_sequence("p")); },
     play_doc, R"({"input":{"projectPath":"p"}})", R"("data":{"data":{"playSequence":null},"errors":[]})",
     "GenericError(decode): message decode error, reason: invalid type: null, expected struct PlaySequencePlaySequence"},
    {"play sequence, no data", [](Halcyx& h) { return shown(h.play_sequence("p")); }, play_doc,
     R"({"input":{"projectPath":"p"}})", R"("data":{})", "GenericError(no_data): GraphQL response contained no data"},
    {"play sequence, gateway error", [](Halcyx& h) { return shown(h.play_sequence("p")); }, play_doc,
     R"({"input":{"projectPath":"p"}})", R"("error":"boom")", "GenericError(gateway): boom"},

    {"query without variables", [](Halcyx& h) { return shown(h.query("{ a }", std::nullopt)); }, "{ a }", "null",
     R"("data":{"data":{"a":1},"errors":[{"message":"partial"}],"extensions":{"cost":3}})",
     R"(response data {"a":1} errors [Error { message: "partial", locations: None, path: None, extensions: None }] extensions {"cost":3})"},
    {"query with variables", [](Halcyx& h) { return shown(h.query("query($x: Int) { a(x: $x) }", parse(R"({"x":1,"b":[true]})"))); },
     "query($x: Int) { a(x: $x) }", R"({"b":[true],"x":1})",
     R"("data":{"errors":[{"message":"only errors"}]})",
     R"(response data none errors [Error { message: "only errors", locations: None, path: None, extensions: None }] extensions none)"},
    {"query, gateway error", [](Halcyx& h) { return shown(h.query("{ a }", json::Value(json::Object{}))); }, "{ a }", "{}",
     R"("error":"boom")", "GenericError(gateway): boom"},
    {"query, neither data nor error", [](Halcyx& h) { return shown(h.query("{ a }", std::nullopt)); }, "{ a }", "null",
     R"("data":null,"error":null)", "GenericError(no_response): unknown: no response"},
};

// The outcomes the cases pin: an error member in the reply gives GenericError(gateway), and a
// typed decode failure gives GenericError(decode). An errors list beside decoded data, even an
// empty one, gives GraphQLErrors. Missing data or a missing script gives GenericError(no_data). A
// status outside the three known words comes back as ERROR, and posting a message succeeds with or
// without data. The raw query returns the response as it came, with errors and extensions
// included.
TEST(Facade, OperationsSendTheirDocumentsAndTurnRepliesIntoResults) {
    test::TestGateway gateway;
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        // A failed connect returns a single line, which the size check below then catches.
        auto facade = co_await connect(url, token, "facade test");
        if (!facade) co_return Lines{show(facade.error())};
        std::vector<std::string> out;
        for (const auto& c : cases) {
            auto outcome = co_await c.call(*facade);
            out.push_back(outcome);
        }
        co_return out;
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // The handshake must carry the token and the session metadata, whose description is the text
    // passed to connect.
    EXPECT_EQ(conn->handshake().header("x-halcyx-token"), token);
    EXPECT_EQ(conn->handshake().header("x-halcyx-session-metadata"),
              R"({"session_type":"graphql","description":"facade test"})");
    // Each call sends one envelope whose request id is its case index, and the worker waits for
    // the reply before making the next call. Reading and answering in case order therefore matches
    // the worker's progress.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto sent = conn->next_text();
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, envelope(i, cases[i].document, cases[i].variables));
        ASSERT_TRUE(conn->send_text(reply(i, cases[i].reply)));
    }
    // Results are compared only after the worker finishes, so a wrong outcome in one case shows as
    // its own mismatch without hiding the rest.
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*outcome)[i], cases[i].expected) << cases[i].name;
}

// The gateway reads the first request and then closes the connection. The request in flight ends
// as no_response, and each later call fails at sending with session_lost.
TEST(Facade, LostSessionIsReportedAsGenericErrors) {
    test::TestGateway gateway;
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        auto facade = co_await connect(url, token, std::nullopt);
        if (!facade) co_return Lines{show(facade.error())};
        auto started = co_await shown(facade->start_script("s"));
        auto played = co_await shown(facade->play_sequence("p"));
        auto queried = co_await shown(facade->query("{ a }", std::nullopt));
        co_return Lines{started, played, queried};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->close("maintenance"));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{
                            "GenericError(no_response): unknown: no response",
                            "GenericError(session_lost): message sending error, reason: send failed because receiver is gone",
                            "GenericError(session_lost): message sending error, reason: send failed because receiver is gone",
                        }));
}

TEST(Facade, ConnectReportsTheBuildersError) {
    test::TestGateway gateway;
    // Every upgrade to this gateway is refused with HTTP status 403, which the first case expects
    // in its message.
    gateway.reject_upgrades(403);
    struct Case {
        std::string url;
        std::string prefix;
    };
    // Only a prefix is compared. A refused upgrade is a CommunicationError of kind communication,
    // and an uppercase scheme is refused as unsupported under kind generic. A URL without its
    // colon gives a GenericError whose wording after the prefix is left open.
    const std::vector<Case> connect_cases = {
        {gateway.url(), "CommunicationError(communication): Communication error: HTTP error: 403"},
        {"WSS://127.0.0.1:1/", "CommunicationError(generic): Communication error: URL error: URL scheme not supported"},
        {"ws//missing-colon", "GenericError(generic): URL error: "},
    };
    for (const auto& c : connect_cases) {
        SCOPED_TRACE(c.url);
        // Each attempt runs on its own worker, and the test never takes a connection from the
        // gateway here.
        auto done = start_on_worker([url = c.url]() -> net::awaitable<std::string> {
            auto facade = co_await connect(url, token, std::nullopt);
            co_return facade ? "connected" : show(facade.error());
        });
        auto outcome = wait_result(done);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->starts_with(c.prefix)) << *outcome;
    }
}

// The facade lives only inside the worker's coroutine and is destroyed when that coroutine
// returns. The gateway must then see the connection closed even though no call was made.
TEST(Facade, DroppingTheFacadeClosesTheConnection) {
    test::TestGateway gateway;
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::string> {
        auto facade = co_await connect(url, token, std::nullopt);
        co_return facade ? "connected" : show(facade.error());
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "connected");
    EXPECT_TRUE(conn->wait_closed());
}

}  // namespace
}  // namespace halcyx
