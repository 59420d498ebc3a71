// The gateway client over a real WebSocket: opening the session, request envelopes and ids,
// reply routing, and how the session ends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "async.hpp"
#include "client.hpp"
#include "graphql/queries/basic_system_info.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "test_gateway.hpp"

namespace halcyx {
namespace {

using client::GatewayGraphQLClient;
using client::GatewayGraphQLClientBuilder;
using graphql::queries::BasicSystemInfo;
using test::CapturedLog;
using test::start_on_worker;
using test::wait_result;
using Lines = std::vector<std::string>;

// Each test runs the client inside a coroutine started on a worker with start_on_worker, while the
// test thread plays the gateway through the fixture's TestGateway. The gateway side takes the next
// connection, reads each envelope with next_text and answers with send_text. Because request ids
// start at 0 and count up per session, the gateway must read a request before it can reply to its
// id. The coroutine turns every outcome into strings through ask, ask_system and show, and
// wait_result hands them back for comparison. The log captured per test is then checked for trace
// records and for the number of warnings.
const std::string token = "T0k3n.s3cr3t";
// Each warning for a session that ends badly, here and in the write-failing test, begins with this
// prefix and is followed by the Debug form of a Decode error.
const std::string shutting_down = "message handler error, shutting down: ";

// Defaults to the shared token and no description; the builder's result is passed on unchanged, so
// failures arrive as a GenericError or a CommunicationError, as the opening tests check.
net::awaitable<Result<GatewayGraphQLClient, HalcyxError>> build(std::string url, std::string auth_token = token,
                                                               std::optional<std::string> description = {}) {
    co_return co_await GatewayGraphQLClientBuilder().build(std::move(url), std::move(auth_token),
                                                                 std::move(description));
}

// Prefixes the display text with the variant's name so tests can tell the kinds apart with
// starts_with; any variant other than the first two is reported as GraphQLErrors.
std::string show(const HalcyxError& e) {
    if (e.get_if<HalcyxError::CommunicationError>()) return "CommunicationError: " + e.display();
    if (e.get_if<HalcyxError::GenericError>()) return "GenericError: " + e.display();
    return "GraphQLErrors: " + e.display();
}

// "data <json> errors <debug> extensions <json>" for a response, "error <debug>" for a failure.
std::string show(const Result<graphql::RawResponse, client::Error>& r) {
    if (!r) return "error " + r.error().debug();
    // A response with no data shows "none"; errors and extensions are appended only when present.
    // For example, data "two" with extensions {"cost":2} renders as `data "two" extensions
    // {"cost":2}`.
    std::string out = "data " + (r->data ? json::to_string(*r->data) : "none");
    if (r->errors) out += " errors " + debug_errors(*r->errors);
    if (r->extensions) out += " extensions " + json::to_string(json::Value(*r->extensions));
    return out;
}

std::string show(const Result<graphql::QueryOperation<BasicSystemInfo>::Response, client::Error>& r) {
    if (!r) return "error " + r.error().debug();
    // A missing name is shown as "(no name)": serial S-1, version 4.2 and name null give "system
    // S-1 4.2 (no name)".
    if (!r->data) return "no data";
    const auto& s = r->data->system;
    return "system " + s.serial + " " + s.version + " " + s.name.value_or("(no name)");
}

// Sends a raw query and waits for its outcome; a failure to submit is shown like a failed reply.
// (Operands of co_await are kept free of temporaries throughout: GCC 12 mishandles them.)
net::awaitable<std::string> ask(GatewayGraphQLClient& c, const char* document, const char* variables = "{}") {
    // The read result is dereferenced without a check, so every caller passes valid JSON text;
    // "null" becomes a null value, which the envelope writes as null.
    json::Value parsed = *json::read(variables);
    // Submitting and answering are two separate stages: the first await yields either a
    // client::Error or a pending request carrying an id and a result still to be awaited.
    auto pending = co_await c.generic_graphql_query(document, std::move(parsed));
    if (!pending) co_return "error " + pending.error().debug();
    // The pending result is moved out and awaited once; it resolves when a reply with this
    // request's id arrives or the session ends.
    auto result = co_await std::move(pending->result);
    co_return show(result);
}

// Sends the typed system query; shows "<id> <outcome>".
net::awaitable<std::string> ask_system(GatewayGraphQLClient& c) {
    // Default Variables are sent as "{}", as the envelope expectations for the system document
    // show.
    auto operation = graphql::QueryOperation<BasicSystemInfo>(BasicSystemInfo::Variables());
    auto pending = co_await c.graphql_query(std::move(operation));
    if (!pending) co_return "error " + pending.error().debug();
    auto result = co_await std::move(pending->result);
    // The id prefix lets tests confirm that ids keep counting across failed requests.
    co_return std::to_string(pending->id) + " " + show(result);
}

// Submits without waiting for the reply.
net::awaitable<Result<client::PendingGenericGraphQLRequest, client::Error>> submit(GatewayGraphQLClient& c,
                                                                                  const char* document) {
    // A default-constructed value goes out as variable_values null, as the envelope expectations
    // with "null" show.
    json::Value none;
    co_return co_await c.generic_graphql_query(document, std::move(none));
}

std::string envelope(std::uint64_t id, std::string_view document, std::string_view variables) {
    // Keys appear in exactly the client's order: type, auth_token, request_id, document,
    // variable_values.
    std::string out = R"({"type":"graphql","auth_token":")" + token + R"(","request_id":)" + std::to_string(id) +
                      R"(,"document":)";
    // Only the document is escaped as a JSON string. Variables are pasted verbatim, so expected
    // variables must already be in the client's output form, with sorted keys and é written raw.
    json::write_string(out, document);
    return out + R"(,"variable_values":)" + std::string(variables) + "}";
}

std::string reply(std::uint64_t id, std::string_view rest = {}) {
    // An empty rest gives just the type and the id, for example
    // {"type":"graphql_response","request_id":2}; otherwise rest is appended after a comma, as in
    // reply(0, "\"error\":\"boom\"").
    return R"({"type":"graphql_response","request_id":)" + std::to_string(id) +
           (rest.empty() ? "" : "," + std::string(rest)) + "}";
}

// Lets the test thread hold a coroutine (and with it the client) until it has looked around.
// The coroutine looks every millisecond: the session's primitives belong to its worker alone.
struct Gate {
    // Called from the test thread; the atomic flag is the only state the two threads share.
    void open() { wait_side->store(true); }
    // Shared ownership lets the coroutine hold its own copy of the flag, which the lambdas capture
    // by value.
    std::shared_ptr<std::atomic<bool>> wait_side = std::make_shared<std::atomic<bool>>(false);
};

net::awaitable<void> pass(std::shared_ptr<std::atomic<bool>> gate) {
    // Polling with a timer on the coroutine's own executor leaves the worker free to run the
    // session meanwhile; if the flag is already set, the loop is skipped.
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!gate->load()) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(net::use_awaitable);
    }
}

class ClientTest : public ::testing::Test {
protected:
    // Installed before each test and removed after it, so the records of one test never mix with
    // another's.
    void SetUp() override { log = CapturedLog::install(); }
    void TearDown() override { CapturedLog::uninstall(); }

    void expect_no_warnings() const {
        // Each warning is reported as its own failure, with its message.
        for (const auto& w : warnings()) ADD_FAILURE() << "unexpected warning: " << w.message;
    }

    std::vector<CapturedLog::Record> warnings() const {
        std::vector<CapturedLog::Record> out;
        for (auto& r : log->records()) {
            // Keeps every record whose level orders at or below Warn in the Level ordering.
            if (r.level <= log::Level::Warn) out.push_back(r);
        }
        return out;
    }

    test::TestGateway gateway;
    std::shared_ptr<CapturedLog> log;
};

// ---------------------------------------------------------------------------------------------
// Opening the session

TEST_F(ClientTest, UpgradeRequestCarriesTokenAndSessionMetadata) {
    // description is what the builder gets; metadata is the exact header value expected for it.
    struct Case {
        std::optional<std::string> description;
        std::string metadata;
    };
    // An absent description leaves the key out, while an empty one is kept as "". Quotes and
    // newlines are JSON-escaped, and non-ASCII bytes pass through unescaped.
    const std::vector<Case> cases = {
        {std::nullopt, R"({"session_type":"graphql"})"},
        {"", R"({"session_type":"graphql","description":""})"},
        {"bench \"rig\"\n\xc3\xa9", "{\"session_type\":\"graphql\",\"description\":\"bench \\\"rig\\\"\\n\xc3\xa9\"}"},
    };
    // Tab, blanks and bytes above 0x7f are all legal inside a header value.
    const std::string odd_token = "eyJ.abc\tdef ghi/\xc3\xa9=";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        // A path with a query checks that the upgrade target is sent verbatim.
        auto done = start_on_worker([url = gateway.url("/gw/v1?x=1"), odd_token, d = c.description]() -> net::awaitable<std::string> {
            auto client = co_await build(url, odd_token, d);
            co_return client ? "ok" : show(client.error());
        });
        // Blocks on the test thread until the client connects; the handshake is recorded with the
        // connection.
        auto conn = gateway.next_connection();
        ASSERT_TRUE(conn);
        auto outcome = wait_result(done);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, "ok");

        const auto& hs = conn->handshake();
        EXPECT_EQ(hs.target, "/gw/v1?x=1");
        EXPECT_EQ(hs.header("x-halcyx-token"), odd_token);
        EXPECT_EQ(hs.header("x-halcyx-session-metadata"), c.metadata);
        // Besides its own two, the client sends the standard opening-handshake headers only.
        std::set<std::string> names;
        for (auto [name, value] : hs.headers) {
            // Names are lowercased because header names are case-insensitive.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            // The set drops duplicates, so the size comparison below catches any header that is
            // sent twice.
            names.insert(name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                                "upgrade", "x-halcyx-session-metadata", "x-halcyx-token"}));
        EXPECT_EQ(hs.headers.size(), names.size());
    }
}

TEST_F(ClientTest, BuildTellsUnparsableUrlsFromUnusableOnes) {
    // The gateway's real port lets some cases reach it and fail for another reason.
    const std::string port = std::to_string(gateway.port());
    struct Case {
        std::string url;
        std::string kind;
    };
    // Unparsable URLs, including ports above 65535 such as 99999 or 65536, are GenericError. URLs
    // that parse but cannot be used, such as a missing host, wss, http or a port with nothing
    // listening, are CommunicationError. A port written with leading zeros still reaches the
    // gateway.
    const std::vector<Case> cases = {
        {"not a url", "GenericError"},
        {"/relative/only", "GenericError"},
        {"ws://[::1", "GenericError"},
        {"ws://127.0.0.1:99999/", "GenericError"},
        {"ws://127.0.0.1:65536/", "GenericError"},
        {"ws://", "CommunicationError"},
        {"ws:///path", "CommunicationError"},
        {"wss://127.0.0.1:" + port + "/", "CommunicationError"},
        {"http://127.0.0.1:" + port + "/", "CommunicationError"},
        {"ws://127.0.0.1:" + std::to_string(test::unused_port()) + "/", "CommunicationError"},
        {"ws://127.0.0.1:000" + port + "/", "ok"},
        // Schemes are case-insensitive.
        {"WS://127.0.0.1:" + port + "/", "ok"},
        {"Ws://127.0.0.1:" + port + "/", "ok"},
        {"WSS://127.0.0.1:" + port + "/", "CommunicationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto done = start_on_worker([url = c.url]() -> net::awaitable<std::string> {
            auto client = co_await build(url);
            co_return client ? "ok" : show(client.error());
        });
        auto outcome = wait_result(done);
        ASSERT_TRUE(outcome);
        if (c.kind == "ok") {
            EXPECT_EQ(*outcome, "ok");
            continue;
        }
        // A CommunicationError's display text itself begins "Communication error: ", so such an
        // outcome carries both prefixes.
        EXPECT_TRUE(outcome->starts_with(c.kind + ": ")) << *outcome;
        if (c.kind == "CommunicationError") {
            EXPECT_NE(outcome->find(": Communication error: "), std::string::npos);
        }
    }
}

TEST_F(ClientTest, RejectedUpgradeIsACommunicationError) {
    // The gateway answers each upgrade with status 401, which must appear in the error text.
    gateway.reject_upgrades(401);
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::string> {
        auto client = co_await build(url);
        co_return client ? "ok" : show(client.error());
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // The handshake is recorded even though the upgrade is refused.
    EXPECT_EQ(conn->handshake().header("x-halcyx-token"), token);
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("CommunicationError: Communication error: ")) << *outcome;
    EXPECT_NE(outcome->find("401"), std::string::npos) << *outcome;
}

TEST_F(ClientTest, HeaderValuesThatCannotBeSentAreRefusedBeforeConnecting) {
    struct Case {
        std::string token;
        std::optional<std::string> description;
    };
    // LF, CRLF followed by a header, NUL, DEL and ESC in the token, and DEL in the description,
    // are each refused with a GenericError; tab is allowed, as the final build shows.
    const std::vector<Case> cases = {
        {"a\nb", std::nullopt},
        {"a\r\nx-evil: 1", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x7f", std::nullopt},
        {"\x1b[0m", std::nullopt},
        {token, "rig\x7f"},
    };
    for (const auto& c : cases) {
        // The token is shown as JSON so that control characters are readable in the trace.
        SCOPED_TRACE(json::to_string(json::Value(c.token)));
        auto done = start_on_worker([url = gateway.url(), c]() -> net::awaitable<std::string> {
            auto client = co_await build(url, c.token, c.description);
            co_return client ? "ok" : show(client.error());
        });
        auto outcome = wait_result(done);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->starts_with("GenericError: ")) << *outcome;
    }
    // None of them reached the gateway: the first connection it sees is this one.
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::string> {
        // This is the first connection the gateway accepts, which shows that no refused case
        // opened one; the tab in the description reaches the header escaped as \t.
        auto client = co_await build(url, "good", "fine\ttab");
        co_return client ? "ok" : show(client.error());
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->handshake().header("x-halcyx-token"), "good");
    EXPECT_EQ(conn->handshake().header("x-halcyx-session-metadata"),
              R"({"session_type":"graphql","description":"fine\ttab"})");
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "ok");
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(ClientTest, FailedRequestsLeaveTheSessionUsableAndIdsKeepCounting) {
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        // Four requests go over one session in turn, alternating raw and typed ones, so ids 0 to 3
        // are expected.
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        auto a = co_await ask(*client, "query { a }", R"({"b":[1,{"z":null,"y":"\u00e9"}],"a":-1})");
        auto b = co_await ask_system(*client);
        auto c = co_await ask(*client, "{ c }", "null");
        auto d = co_await ask_system(*client);
        co_return Lines{a, b, c, d};
    });
    // The exact text the typed query sends, including indentation and the trailing newline.
    const std::string system_doc =
        "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";

    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->next_text(), envelope(0, "query { a }", R"({"a":-1,"b":[1,{"y":"é","z":null}]})"));
    // A reply carrying "error" fails request 0 with GatewayError("boom").
    ASSERT_TRUE(conn->send_text(reply(0, R"("error":"boom")")));
    EXPECT_EQ(conn->next_text(), envelope(1, system_doc, "{}"));
    // A numeric serial where a string is expected fails request 1 with a Decode error, and the
    // session carries on.
    ASSERT_TRUE(conn->send_text(reply(1, R"("data":{"data":{"system":{"serial":5,"version":"1"}}})")));
    EXPECT_EQ(conn->next_text(), envelope(2, "{ c }", "null"));
    // A reply with null data and a null error counts as no response.
    ASSERT_TRUE(conn->send_text(reply(2, R"("data":null,"error":null)")));
    EXPECT_EQ(conn->next_text(), envelope(3, system_doc, "{}"));
    ASSERT_TRUE(conn->send_text(
        reply(3, R"("data":{"data":{"system":{"serial":"S-1","version":"4.2","name":null,"extra":[1]}}})")));

    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{
                            R"(error GatewayError("boom"))",
                            R"(1 error Decode("invalid type: integer `5`, expected a string"))",
                            R"(error Unknown("no response"))",
                            "3 system S-1 4.2 (no name)",
                        }));
    // None of these failed requests logs a warning.
    expect_no_warnings();
}

TEST_F(ClientTest, OutstandingRequestsAnsweredInReverseOrderGetTheirOwnReplies) {
    // Both requests are submitted before either reply arrives, and the gateway answers them in
    // reverse order.
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        auto first = co_await submit(*client, "{ first }");
        auto second = co_await submit(*client, "{ second }");
        if (!first || !second) co_return Lines{"submit failed"};
        // Awaiting the first result while reply 1 has already arrived still works, because each
        // result waits only for its own id.
        auto first_result = co_await std::move(first->result);
        auto second_result = co_await std::move(second->result);
        co_return Lines{std::to_string(first->id) + " " + show(first_result),
                        std::to_string(second->id) + " " + show(second_result)};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->next_text(), envelope(0, "{ first }", "null"));
    EXPECT_EQ(conn->next_text(), envelope(1, "{ second }", "null"));
    ASSERT_TRUE(conn->send_text(reply(1, R"("data":{"data":"two","extensions":{"cost":2}})")));
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":"one","errors":[{"message":"m","path":["a",0]}]})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
              (Lines{
                  R"(0 data "one" errors [Error { message: "m", locations: None, path: Some([Key("a"), Index(0)]), extensions: None }])",
                  R"(1 data "two" extensions {"cost":2})",
              }));
}

TEST_F(ClientTest, PingAndPongChangeNothing) {
    // Ping and pong frames arrive between requests; they are logged as received messages but leave
    // request routing alone.
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        auto a = co_await ask(*client, "{ a }");
        auto b = co_await ask(*client, "{ b }");
        co_return Lines{a, b};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // Only the fact that an envelope was sent matters here, not its content.
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->ping("are you there"));
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":1})")));
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->pong("unasked"));
    ASSERT_TRUE(conn->send_text(reply(1, R"("data":{"data":2})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{"data 1", "data 2"}));
    for (std::string payload : {"are you there", "unasked"}) {
        // Each frame is looked for with wait_for rather than by reading records() once.
        EXPECT_TRUE(log->wait_for([&](const CapturedLog::Record& r) {
            return r.message.starts_with("Received message: ") && r.message.find(payload) != std::string::npos;
        })) << payload;
    }
    expect_no_warnings();
}

TEST_F(ClientTest, TraceRecordsShowTrafficButNeverTheToken) {
    // The token must travel in the envelope but never appear in any log record.
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::string> {
        auto client = co_await build(url);
        if (!client) co_return show(client.error());
        co_return co_await ask(*client, "{ token }", R"({"v":1})");
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    auto sent = conn->next_text();
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->find(token), std::string::npos);  // the token does travel in every envelope
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":{"k":"v"}})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, R"(data {"k":"v"})");

    auto records = log->records();
    std::vector<std::string> client_records;
    for (const auto& r : records) {
        // Every record is searched for the whole token and also for its tail, so a partial leak
        // would be caught as well.
        EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
        // Only the client's own records are searched for the trace lines below.
        if (r.target == "halcyx_remote::client") client_records.push_back(r.message);
    }
    // The prefix must start the message and part may appear anywhere in it; an empty part matches
    // any message, because find of an empty string returns 0.
    auto has = [&](std::string_view prefix, std::string_view part = {}) {
        return std::any_of(client_records.begin(), client_records.end(), [&](const std::string& m) {
            return m.starts_with(prefix) && m.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("Sending message: ", "{ token }"));
    EXPECT_TRUE(has("Received message: ", "graphql_response"));
    EXPECT_TRUE(has("GraphQL response"));
    // A GraphQL response is logged as a header followed by indented lines such as this one.
    EXPECT_TRUE(has("  request id: 0"));
    EXPECT_TRUE(has("  data: Some(", R"(String("v"))"));
}

// ---------------------------------------------------------------------------------------------
// How a session ends

struct Ending {
    // name names the test instance; act ends the session from the gateway side and reports whether
    // it could.
    std::string name;
    std::function<bool(test::GatewayConnection&)> act;
    std::string warning;  // the warn record, or its beginning when it ends with '*'
};

// Lets gtest print a parameter by its name.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class SessionEnd : public ClientTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionEnd, WaitingRequestGetsNoResponseAndLaterOnesCannotBeSent) {
    // Request 0 is answered, request 1 is in flight when the ending happens, and request 2 is
    // submitted after the session is over.
    const auto& ending = GetParam();
    Gate gate;
    auto done = start_on_worker([url = gateway.url(), gate = gate.wait_side]() -> net::awaitable<Lines> {
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        auto answered = co_await ask(*client, "{ answered }");
        auto waiting = co_await ask(*client, "{ waiting }");
        auto too_late = co_await ask(*client, "{ too late }");
        // The client stays alive while the test checks that the connection is gone.
        co_await pass(gate);
        co_return Lines{answered, waiting, too_late};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":true})")));
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(ending.act(*conn));

    // The ending must produce a warning from the client's target.
    auto warn = log->wait_for_warn();
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->target, "halcyx_remote::client");
    // A trailing '*' means the prefix is compared, for decode messages whose reason text varies.
    if (ending.warning.ends_with('*')) {
        auto prefix = ending.warning.substr(0, ending.warning.size() - 1);
        EXPECT_TRUE(warn->message.starts_with(prefix)) << warn->message;
    } else {
        EXPECT_EQ(warn->message, ending.warning);
    }
    // The session is over on the client's side as well, although the client still exists.
    EXPECT_TRUE(conn->wait_closed());
    gate.open();

    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{
                            "data true",
                            R"(error Unknown("no response"))",
                            R"(error Send("send failed because receiver is gone"))",
                        }));
    // Exactly one warning is expected for the whole ending.
    EXPECT_EQ(warnings().size(), 1u);
}

// Each ending surfaces as a Decode warning. The endings are a binary frame, non-JSON text, a
// message tagged as a request, a close frame with a reason, a close without a frame, an id that
// was never issued, and a second reply to an id already answered. Two instances pass the id of the
// in-flight request 1 or of an already-answered id, which shows that replies are routed only to
// ids still waiting.
INSTANTIATE_TEST_SUITE_P(
    Gateway, SessionEnd,
    ::testing::Values(
        Ending{"Binary", [](auto& c) { return c.send_binary(reply(1, R"("data":{"data":1})")); },
               shutting_down + R"(Decode("binary messages not yet supported"))"},
        Ending{"Garbage", [](auto& c) { return c.send_text("<html>nope</html>"); },
               shutting_down + R"(Decode("message decode error, reason: *)"},
        Ending{"WrongTag", [](auto& c) { return c.send_text(R"({"type":"graphql","request_id":1})"); },
               shutting_down + R"(Decode("message decode error, reason: *)"},
        Ending{"Close", [](auto& c) { return c.close("bye"); },
               shutting_down + R"(Decode("got close frame, reason: bye"))"},
        Ending{"CloseWithoutFrame", [](auto& c) { return c.close_without_frame(); },
               shutting_down + R"x(Decode("got close frame, reason: (unknown reason)"))x"},
        Ending{"UnknownId", [](auto& c) { return c.send_text(reply(7, R"("data":{"data":1})")); },
               shutting_down + R"(Decode("Received message for unknown request"))"},
        Ending{"AnsweredTwice", [](auto& c) { return c.send_text(reply(0, R"("error":"again")")); },
               shutting_down + R"(Decode("Received message for unknown request"))"},
        Ending{"TcpDropped", [](auto& c) { return c.drop(); }, shutting_down + R"(Decode(*)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, WriteFailingAfterTheGatewayHungUpStillEndsWaitingRequests) {
    // The gateway stops reading, so a large envelope is still being written when the gateway's
    // end of the stream arrives; the write fails only after the session has ended.
    gateway.limit_reads(1);
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<Lines> {
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        auto small = co_await ask(*client, "{ small }");
        // 24 << 20 is 25,165,824 bytes of 'x' after a GraphQL comment marker, enough that the
        // write cannot finish while the gateway is not reading.
        std::string document = "{ big } # " + std::string(24 << 20, 'x');
        // This request gets id 1 and is the one still being written when the session ends.
        auto big = co_await ask(*client, document.c_str());
        auto too_late = co_await ask(*client, "{ too late }");
        co_return Lines{small, big, too_late};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":1})")));
    // Rendering the 24 MiB trace record takes seconds under the sanitizers: a generous bound.
    ASSERT_TRUE(log->wait_for(
        [](const CapturedLog::Record& r) {
            // The trace record shows the envelope as a quoted string, hence the escaped quotes;
            // finding request_id 1 in it shows the large envelope has begun to be sent.
            return r.message.starts_with("Sending message: ") && r.message.find(R"(\"request_id\":1,)") != std::string::npos;
        },
        std::chrono::seconds(60)));
    // The gateway ends its side of the stream while the large write is still pending, which ends
    // the session with a Decode warning.
    ASSERT_TRUE(conn->half_close());
    auto warn = log->wait_for_warn(std::chrono::seconds(60));
    ASSERT_TRUE(warn);
    EXPECT_TRUE(warn->message.starts_with(shutting_down + "Decode(")) << warn->message;
    // Dropping the connection makes the pending write fail after the session has already ended.
    ASSERT_TRUE(conn->drop());

    auto outcome = wait_result(done, std::chrono::seconds(60));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{
                            "data 1",
                            R"(error Unknown("no response"))",
                            R"(error Send("send failed because receiver is gone"))",
                        }));
    // The write failed as part of an ending already reported: it adds no record of its own.
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(ClientTest, ReplyForACallerThatGaveUpIsDiscardedAndTheSessionGoesOn) {
    using namespace net::experimental::awaitable_operators;
    // The signal lets the test thread wait until the coroutine has given up before it sends the
    // late replies.
    test::Signal gave_up;
    Gate gate;
    auto done = start_on_worker([url = gateway.url(), gave_up, gate = gate.wait_side]() mutable
                                -> net::awaitable<Lines> {
        auto client = co_await build(url);
        if (!client) co_return Lines{show(client.error())};
        {
            // Never awaited.
            auto dropped = co_await submit(*client, "{ dropped }");
            if (!dropped) co_return Lines{"submit failed"};
        }
        auto cancelled = co_await submit(*client, "{ cancelled }");
        if (!cancelled) co_return Lines{"submit failed"};
        auto executor = co_await net::this_coro::executor;
        net::steady_timer timer(executor, std::chrono::milliseconds(1));
        // The || operator runs both awaitables and yields a variant of whichever finishes first,
        // cancelling the other; index 1 means the 1 ms timer won and request 1 was abandoned.
        auto race = std::move(cancelled->result) || timer.async_wait(net::use_awaitable);
        auto first = co_await std::move(race);
        std::string how = first.index() == 1 ? "gave up" : "answered early";
        gave_up.set();
        // Holding here keeps request 2 from being sent until both late replies are on their way.
        co_await pass(gate);
        auto after = co_await ask(*client, "{ after }");
        co_return Lines{how, after};
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(gave_up.wait());
    // Replies to the abandoned ids 0 and 1 are discarded quietly, unlike the UnknownId ending,
    // which shuts the session down.
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":0})")));
    ASSERT_TRUE(conn->send_text(reply(1, R"("error":"late")")));
    gate.open();
    // The next request gets id 2: ids of abandoned requests are not reused.
    EXPECT_EQ(conn->next_text(), envelope(2, "{ after }", "{}"));
    ASSERT_TRUE(conn->send_text(reply(2, R"("data":{"data":2})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Lines{"gave up", "data 2"}));

    for (std::string id : {"0", "1"}) {
        // Each discarded reply leaves a Debug record from the client naming its request.
        EXPECT_TRUE(log->wait_for([&](const CapturedLog::Record& r) {
            return r.level == log::Level::Debug && r.target == "halcyx_remote::client" &&
                   r.message.find("request " + id) != std::string::npos;
        })) << id;
    }
    expect_no_warnings();
}

TEST_F(ClientTest, DroppingTheClientClosesTheConnectionAndEndsWaitingRequests) {
    // Once the client is gone the session ends quietly, also when the gateway hangs up at the
    // same moment.
    for (bool gateway_hangs_up : {false, true}) {
        SCOPED_TRACE(gateway_hangs_up ? "gateway hangs up too" : "gateway waits");
        // The coroutine returns a future for the request's outcome, so the request can be followed
        // after the client is destroyed when the coroutine returns.
        auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::future<std::string>> {
            auto client = co_await build(url);
            // Shared ownership keeps the promise alive in the completion handler after the
            // coroutine has finished.
            auto waiting = std::make_shared<std::promise<std::string>>();
            auto future = waiting->get_future();
            if (!client) {
                waiting->set_value(show(client.error()));
                co_return future;
            }
            auto pending = co_await submit(*client, "{ never answered }");
            if (!pending) {
                waiting->set_value("error " + pending.error().debug());
                co_return future;
            }
            // The request outlives its client.
            auto executor = co_await net::this_coro::executor;
            // The lambda captures nothing and takes the result by value, so the coroutine it
            // starts owns the pending result and refers to nothing in the enclosing frame.
            auto outcome = [](auto result) -> net::awaitable<std::string> {
                auto r = co_await std::move(result);
                co_return show(r);
            }(std::move(pending->result));
            net::co_spawn(executor, std::move(outcome),
                          [waiting](std::exception_ptr, std::string s) { waiting->set_value(std::move(s)); });
            co_return future;
        });
        auto conn = gateway.next_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->next_text());
        // Once this returns, the client has been destroyed at the end of the coroutine.
        auto waiting = wait_result(done);
        ASSERT_TRUE(waiting);
        if (gateway_hangs_up) {
            // In the second round the gateway drops the connection at about the same time as the
            // client goes away.
            ASSERT_TRUE(conn->drop());
        }
        // In both rounds the connection ends from the client's side.
        EXPECT_TRUE(conn->wait_closed());
        // The request ends only after the session has: nothing more will be logged for it.
        EXPECT_EQ(wait_result(*waiting), R"(error Unknown("no response"))");
    }
    expect_no_warnings();
}

// A session counts on its worker while it is open, so that new sessions go elsewhere; however it
// ends, the place is given back.
TEST_F(ClientTest, AnOpenSessionHoldsItsPlaceOnItsWorkerUntilItEnds) {
    // With a single worker the emptiest worker is always the same one, so the checks below could
    // not hold.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker: there is nowhere else to go";
    enum class End { Close, Drop, GatewayHangsUp };
    for (End end : {End::Close, End::Drop, End::GatewayHangsUp}) {
        SCOPED_TRACE(static_cast<int>(end));
        // session_executor names the emptiest worker, and placing a session must pick that same
        // worker.
        const Executor emptiest = session_executor();
        auto place = place_session();
        const Executor home = place.executor;
        ASSERT_TRUE(home == emptiest) << "a place goes to the emptiest worker";
        auto built = net::co_spawn(
            home,
            [](std::string url, WorkerPlace p) -> net::awaitable<std::optional<GatewayGraphQLClient>> {
                // The reserved place is moved into the builder, so the session counts on that
                // worker from now on.
                auto c = co_await GatewayGraphQLClientBuilder().build(std::move(url), token, {}, {}, std::move(p));
                if (!c) co_return std::nullopt;
                // The client is moved out of the Result into an optional that the test thread can
                // hold.
                co_return std::move(c).value();
            }(gateway.url(), std::move(place.place)),
            net::use_future);
        auto client = wait_result(built);
        ASSERT_TRUE(client && *client);
        auto conn = gateway.next_connection();
        ASSERT_TRUE(conn);
        // While the session is open, the emptiest worker is a different one.
        EXPECT_FALSE(home == session_executor()) << "an open session keeps new ones off its worker";
        switch (end) {
        case End::Close: (*client)->close(); break;
        case End::Drop: client->reset(); break;
        case End::GatewayHangsUp:
            ASSERT_TRUE(conn->drop());
            // Polls closed() for up to 500 × 2 ms, about one second, until the client notices the
            // drop.
            for (int i = 0; i < 500 && !(*client)->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            break;
        }
        // Whichever way the session ended, its worker must be the emptiest again.
        EXPECT_TRUE(home == session_executor()) << "the place was not given back";
        // Destroying the client in each case must still leave the connection closed.
        client.reset();
        EXPECT_TRUE(conn->wait_closed());
    }
}

TEST(AbandonedIdsTest, RunsOfIdsAreAddedTakenAndSplit) {
    // Abandoned ids are stored as runs of consecutive values rather than one by one.
    client::AbandonedIds ids;
    // A gateway that stopped answering: one caller after another gives up.
    for (std::uint64_t id = 0; id < 100000; ++id) ids.add(id);
    EXPECT_EQ(ids.runs(), 1u);
    EXPECT_FALSE(ids.take(100000));  // never issued
    // Taking 50000 splits the run into 0–49999 and 50001–99999.
    EXPECT_TRUE(ids.take(50000));    // a late reply from the middle splits the run
    EXPECT_FALSE(ids.take(50000));   // a second reply to it is unknown
    EXPECT_EQ(ids.runs(), 2u);
    // Taking the ends of runs shrinks them without changing their number.
    EXPECT_TRUE(ids.take(0));
    EXPECT_TRUE(ids.take(99999));
    EXPECT_EQ(ids.runs(), 2u);
    // 50000 touches both 1–49999 and 50001–99998, so the two runs merge into one.
    ids.add(50000);  // joins the two runs again
    EXPECT_EQ(ids.runs(), 1u);

    // Out of order and isolated ids, merged with both neighbours where they meet.
    client::AbandonedIds sparse;
    // Out of order, 9, 10 and 11 join, 20 stays alone, and 29, 30 and 31 join, giving three runs.
    for (std::uint64_t id : {10u, 30u, 20u, 11u, 9u, 31u, 29u}) sparse.add(id);
    EXPECT_EQ(sparse.runs(), 3u);  // 9-11, 20, 29-31
    sparse.add(20);                // already there
    EXPECT_EQ(sparse.runs(), 3u);
    // Filling 12–19 and 21–28 bridges all three runs into 9–31.
    for (std::uint64_t id : {12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u}) {
        sparse.add(id);
    }
    EXPECT_EQ(sparse.runs(), 1u);
    std::vector<std::uint64_t> taken;
    for (std::uint64_t id = 0; id < 40; ++id) {
        if (sparse.take(id)) taken.push_back(id);
    }
    // 31 − 9 + 1 gives 23 ids, and each take removes its id, so no runs remain.
    EXPECT_EQ(taken.size(), 23u);
    EXPECT_EQ(taken.front(), 9u);
    EXPECT_EQ(taken.back(), 31u);
    EXPECT_EQ(sparse.runs(), 0u);
}

}  // namespace
}  // namespace halcyx
