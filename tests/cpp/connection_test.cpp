// The connection over a real session: one operation at a time in the order asked, a cancelled
// wait giving up its turn, and the texts it takes and gives.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "connection.hpp"
#include "lib.hpp"
#include "test_gateway.hpp"

namespace halcyx {
namespace {

using test::start_on_worker;
using test::wait_result;
using Outcomes = std::vector<std::shared_future<std::string>>;

// Renders a result as one comparable string. Errors become "error: " plus their display text,
// string results are returned as they are, and any other success becomes "ok".
template <class T>
std::string show(const Result<T, HalcyxError>& r) {
    if (!r) return "error: " + r.error().display();
    if constexpr (std::is_same_v<T, std::string>) return *r;
    else return "ok";
}
// This non-template overload is an exact match for void results, so they take this path instead of
// the template and show "ok" or "error: ...".
std::string show(const Result<void, HalcyxError>& r) { return r ? "ok" : "error: " + r.error().display(); }

// Starts the operation on the current executor; its outcome, shown, comes through the future.
template <class R>
net::awaitable<std::shared_future<std::string>> start(net::awaitable<R> op, net::cancellation_slot slot = {}) {
    // The promise is shared with the spawned coroutine, which fulfils it later. The future is
    // shared so that it can be stored in an Outcomes vector and read with get() after the
    // coroutine has finished.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future().share();
    // The future is returned as soon as the operation is spawned, not when it ends. This lets a
    // test start several operations in a row and have them compete for the connection. The default
    // slot is unconnected, so by default nothing can cancel the operation.
    net::co_spawn(
        co_await net::this_coro::executor,
        [](net::awaitable<R> op, std::shared_ptr<std::promise<std::string>> p) -> net::awaitable<void> {
            // The operation and promise arrive as parameters, not captures. A coroutine lambda's
            // parameters are copied into its frame, while its captures would dangle once the
            // temporary lambda object is gone.
            p->set_value(show(co_await std::move(op)));
        }(std::move(op), promise),
        net::bind_cancellation_slot(slot, net::detached));
    co_return future;
}

// Builds a gateway reply envelope for one request id. For example, reply(0,
// R"("data":{"data":1})") gives {"type":"graphql_response","request_id":0,"data":{"data":1}}.
std::string reply(std::uint64_t id, std::string_view rest) {
    return R"({"type":"graphql_response","request_id":)" + std::to_string(id) + "," + std::string(rest) + "}";
}

// The document of an envelope the gateway received.
std::string document_of(const std::optional<std::string>& envelope) {
    if (!envelope) return "(nothing)";
    // Looks for the "document" member written as a string.
    auto at = envelope->find(R"("document":")");
    if (at == std::string::npos) return "(no document)";
    // Moves past the 12 characters of `"document":"` to the first character of the value.
    at += 12;
    // Takes the text up to the next double quote. If no quote follows, find yields npos, and
    // substr then takes the rest of the envelope.
    return envelope->substr(at, envelope->find('"', at) - at);
}

// Each test gets a fresh gateway and its own captured log. The log is installed in SetUp and
// removed in TearDown, so a test sees only the records written while it ran.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { log = test::CapturedLog::install(); }
    void TearDown() override { test::CapturedLog::uninstall(); }
    test::TestGateway gateway;
    std::shared_ptr<test::CapturedLog> log;
};

// The worker only starts the three operations and hands back their futures. The test thread then
// plays the gateway and answers each request in turn.
TEST_F(ConnectionTest, OperationsRunOneAtATimeInTheOrderAsked) {
    // The coroutine does not await any reply. It returns the futures right away, because the
    // replies come from the test thread only after start_on_worker's result is available.
    auto started = start_on_worker([url = gateway.url()]() -> net::awaitable<std::optional<Outcomes>> {
        auto facade = co_await connect(url, "t", std::nullopt);
        if (!facade) co_return std::nullopt;
        Connection c(std::move(facade).value());
        // query returns a Result that can refuse at the call, while post_message returns an
        // awaitable directly. That is why only one and three need checking and unwrapping.
        auto one = c.query("{ one }", std::nullopt);
        auto two = c.post_message("two", "2");
        auto three = c.query("{ three }", R"({"x":3})");
        if (!one || !three) co_return std::nullopt;
        Outcomes out;
        out.push_back(co_await start(std::move(one).value()));
        out.push_back(co_await start(std::move(two)));
        out.push_back(co_await start(std::move(three).value()));
        co_return out;
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // The futures exist at this point, but none can be ready yet, because the gateway has answered
    // nothing.
    auto outcomes = wait_result(started);
    ASSERT_TRUE(outcomes && *outcomes);
    std::vector<std::string> documents;
    // The request ids are expected to count from 0 in the order the operations were asked. Each
    // request is read before it is answered, so the next one can only be read once the previous
    // reply has been sent.
    for (std::uint64_t id = 0; id < 3; ++id) {
        documents.push_back(document_of(conn->next_text()));
        ASSERT_TRUE(conn->send_text(reply(id, R"("data":{"data":{"n":)" + std::to_string(id) + "}}")));
    }
    EXPECT_EQ(documents[0], "{ one }");
    // The mutation document is only checked by prefix.
    EXPECT_TRUE(documents[1].starts_with("mutation PostMessage")) << documents[1];
    EXPECT_EQ(documents[2], "{ three }");
    std::vector<std::string> shown;
    for (auto& f : **outcomes) shown.push_back(f.get());
    // A query reply's "data" member is shown with an "errors" member added as null. For example,
    // the reply {"data":{"n":0}} shows as {"data":{"n":0},"errors":null}. The mutation has a void
    // result, so it shows "ok".
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"data":{"n":0},"errors":null})", "ok",
                                               R"({"data":{"n":2},"errors":null})"}));

    // Each request went out only after the one before it was answered.
    std::vector<std::string> order;
    // Rebuilds the order of sends and replies from the log messages. Interleaved sends would put
    // two "send" entries next to each other.
    for (const auto& r : log->records()) {
        if (r.message.starts_with("Sending message: ")) order.push_back("send");
        else if (r.message == "GraphQL response") order.push_back("reply");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"send", "reply", "send", "reply", "send", "reply"}));
}

// Operation b waits behind a for its turn and is cancelled while waiting. Operation c must then go
// next with request id 1, so the cancelled wait used neither a turn nor an id.
TEST_F(ConnectionTest, ACancelledWaitGivesUpItsTurn) {
    // The signal is shared with the worker coroutine. Only b is bound to its slot, so emitting it
    // reaches b alone.
    auto cancel = std::make_shared<net::cancellation_signal>();
    auto started = start_on_worker([url = gateway.url(), cancel]() -> net::awaitable<std::optional<Outcomes>> {
        auto facade = co_await connect(url, "t", std::nullopt);
        if (!facade) co_return std::nullopt;
        Connection c(std::move(facade).value());
        auto a = c.query("{ a }", std::nullopt);
        auto b = c.play_sequence("b");
        auto cc = c.query("{ c }", std::nullopt);
        if (!a || !cc) co_return std::nullopt;
        Outcomes out;
        out.push_back(co_await start(std::move(a).value()));
        out.push_back(co_await start(std::move(b), cancel->slot()));
        out.push_back(co_await start(std::move(cc).value()));
        // All three have asked for the lock: a holds it, b and c wait.
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        // A terminal cancellation is emitted on the worker's own executor, before the futures are
        // handed back.
        cancel->emit(net::cancellation_type::terminal);
        co_return out;
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    auto outcomes = wait_result(started);
    ASSERT_TRUE(outcomes && *outcomes);
    EXPECT_EQ(document_of(conn->next_text()), "{ a }");
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":1})")));
    // The gateway's second request is c's, so b never reached the wire.
    EXPECT_EQ(document_of(conn->next_text()), "{ c }");
    // Request id 1 goes to c. Ids are expected to be given out in send order, so the cancelled b
    // used none.
    ASSERT_TRUE(conn->send_text(reply(1, R"("data":{"data":3})")));
    std::vector<std::string> shown;
    for (auto& f : **outcomes) shown.push_back(f.get());
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"data":1,"errors":null})", "error: operation cancelled",
                                               R"({"data":3,"errors":null})"}));
}

// Bad JSON in a query's variables is refused by query itself. Bad JSON in post_message's text only
// fails when the operation is awaited. Neither sends anything, so the first request the gateway
// sees is { b }, with request id 0.
TEST_F(ConnectionTest, TextsThatAreNotJsonAreRefusedBeforeAnythingIsSent) {
    auto done = start_on_worker([url = gateway.url()]() -> net::awaitable<std::vector<std::string>> {
        auto facade = co_await connect(url, "t", std::nullopt);
        if (!facade) co_return std::vector<std::string>{"connect failed"};
        Connection c(std::move(facade).value());
        std::vector<std::string> out;
        // Bad variables fail at the call, before there is anything to await.
        auto query = c.query("{ a }", "{nope");
        out.push_back(query ? "query accepted" : "query refused: " + query.error().display());
        // A bad message fails when awaited.
        auto bad = c.post_message("c", "[1,");
        out.push_back(show(co_await std::move(bad)));
        // Both errors and data come back, errors in their four members.
        auto answered = c.query("{ b }", "null");
        if (!answered) co_return std::vector<std::string>{"refused"};
        out.push_back(show(co_await std::move(answered).value()));
        co_return out;
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(document_of(conn->next_text()), "{ b }");
    // The reply's error has only message and path. The shown result must fill in locations and
    // extensions as null, in a fixed member order.
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":[true],"errors":[{"message":"m","path":["p",1]}]})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->size(), 3u);
    EXPECT_TRUE((*outcome)[0].starts_with("query refused: ")) << (*outcome)[0];
    EXPECT_TRUE((*outcome)[1].starts_with("error: ")) << (*outcome)[1];
    EXPECT_EQ((*outcome)[2],
              R"({"data":[true],"errors":[{"message":"m","locations":null,"path":["p",1],"extensions":null}]})");
}


// ---------------------------------------------------------------------------------------------
// Lifecycle: close, closed, the close frame on drop, keepalive

constexpr std::string_view no_response = "error: unknown: no response";
// receiver_gone is what operations get when they were queued at close or started after the session
// ended. no_response is what an operation gets when its request was already sent but never
// answered.
constexpr std::string_view receiver_gone =
    "error: message sending error, reason: send failed because receiver is gone";

// Connects with the keepalive given, on a worker; the connection comes back to the test thread.
std::optional<Connection> open_connection(const test::TestGateway& gateway,
                                          std::optional<client::KeepAlive> keepalive = std::nullopt) {
    // The session is opened on a worker with the keepalive given and no open timeout. The
    // Connection is then moved out to the test thread, which drives it through its executor.
    auto opened = start_on_worker([url = gateway.url(), keepalive]() -> net::awaitable<std::optional<Connection>> {
        auto facade = co_await connect(url, "t", std::nullopt, client::SessionOptions{.keepalive = keepalive, .open_timeout = std::nullopt});
        if (!facade) co_return std::nullopt;
        co_return Connection(std::move(facade).value());
    });
    auto c = wait_result(opened);
    // Gives an empty optional when the worker produced no result or when connect failed.
    return c ? std::move(*c) : std::nullopt;
}

// Runs the operation on the connection's executor; its outcome, shown, through the future.
template <class R>
std::shared_future<std::string> run(const Connection& c, net::awaitable<R> op) {
    // This is like start, but it can be called from the test thread. The operation is spawned on
    // the connection's executor and has no cancellation slot.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future().share();
    net::co_spawn(
        c.get_executor(),
        [](net::awaitable<R> op, std::shared_ptr<std::promise<std::string>> p) -> net::awaitable<void> {
            p->set_value(show(co_await std::move(op)));
        }(std::move(op), promise),
        net::detached);
    return future;
}

// The comma expression calls c.close() right here on the calling thread, before anything is
// spawned. Only the ended() awaitable is run on the executor, and "closed" is set once it
// completes.
std::shared_future<std::string> run_close(const Connection& c) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future().share();
    net::co_spawn(
        c.get_executor(),
        [](net::awaitable<void> wait, std::shared_ptr<std::promise<std::string>> p) -> net::awaitable<void> {
            co_await std::move(wait);
            p->set_value("closed");
        }((c.close(), c.ended()), promise),
        net::detached);
    return future;
}

// Waits at most test::wait_limit. A hung operation then gives a marker text that fails the
// comparison, instead of blocking the test.
std::string outcome(const std::shared_future<std::string>& f) {
    if (f.wait_for(test::wait_limit) != std::future_status::ready) return "(no outcome in time)";
    return f.get();
}

// Waits (bounded) until the connection reports itself closed.
bool becomes_closed(const Connection& c) {
    // closed() can turn true on another thread after the session ends, so it is polled every 5 ms
    // until the limit.
    auto until = std::chrono::steady_clock::now() + test::wait_limit;
    while (!c.closed()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Three operations are in different states when close is called. One has its request on the wire,
// one waits for its turn, and one is asked for only after the close.
TEST_F(ConnectionTest, CloseFailsWaitingQueuedAndLaterOperationsAndSendsANormalClosure) {
    auto c = open_connection(gateway);
    ASSERT_TRUE(c);
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(c->closed());
    auto waiting = run(*c, c->query_system_info());
    // Reading the request proves the first operation holds the connection, so the next one has to
    // queue.
    ASSERT_TRUE(conn->next_text());  // its request is on the wire, unanswered
    auto queued = run(*c, c->play_sequence("/p"));
    auto closing = run_close(*c);
    // run_close calls close() synchronously, so closed() is already true before the spawned wait
    // has run.
    EXPECT_TRUE(c->closed());  // at once, before the close has run
    auto later = run(*c, c->start_script("/s"));
    EXPECT_EQ(outcome(closing), "closed");
    EXPECT_EQ(outcome(waiting), no_response);
    EXPECT_EQ(outcome(queued), receiver_gone);
    EXPECT_EQ(outcome(later), receiver_gone);
    EXPECT_EQ(conn->close_code(), 1000);
    // A zero timeout only checks what has already arrived. The queued play_sequence request must
    // not appear after the close.
    EXPECT_FALSE(conn->next_text(std::chrono::milliseconds(0)));  // nothing queued was written
    // Closing again completes, and a closed session logs no warning.
    EXPECT_EQ(outcome(run_close(*c)), "closed");
    // Checks that no record in the captured log has Warn level.
    for (const auto& r : log->records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

// Dropping the Connection, with no close() call, must still end the session with close code 1000.
TEST_F(ConnectionTest, DroppingTheLastCopySendsANormalClosure) {
    auto c = open_connection(gateway);
    ASSERT_TRUE(c);
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // This destroys the only Connection object, which is held in the optional.
    c.reset();
    EXPECT_EQ(conn->close_code(), 1000);
}

// Ends the session from the gateway side in six different ways. Each time the in-flight request
// must fail, the connection must report closed, and a later close and query must still complete.
TEST_F(ConnectionTest, ClosedAfterEachWayASessionEnds) {
    // How the gateway ends the session; close() afterwards completes too.
    std::vector<std::pair<std::string, std::function<bool(test::GatewayConnection&)>>> endings = {
        {"close frame", [](auto& g) { return g.close("bye"); }},
        {"close without frame", [](auto& g) { return g.close_without_frame(); }},
        {"TCP dropped", [](auto& g) { return g.drop(); }},
        {"end of stream", [](auto& g) { return g.half_close(); }},
        {"binary message", [](auto& g) { return g.send_binary("x"); }},
        {"not an envelope", [](auto& g) { return g.send_text("nope"); }},
    };
    // Each ending gets its own connection, so one case's session state cannot leak into the next.
    for (auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        auto c = open_connection(gateway);
        ASSERT_TRUE(c);
        auto conn = gateway.next_connection();
        ASSERT_TRUE(conn);
        auto waiting = run(*c, c->query_system_info());
        // Makes sure the query is on the wire before the session ends, so its outcome is
        // no_response rather than receiver_gone.
        ASSERT_TRUE(conn->next_text());
        EXPECT_FALSE(c->closed());
        // The ending's own return value is not checked here. The outcomes that follow are.
        end(*conn);
        EXPECT_EQ(outcome(waiting), no_response);
        // The session's end is only observed asynchronously, so the flag is polled instead of read
        // once.
        EXPECT_TRUE(becomes_closed(*c));
        EXPECT_EQ(outcome(run_close(*c)), "closed");
        EXPECT_EQ(outcome(run(*c, c->query_system_info())), receiver_gone);
    }
}

// With no reads, the gateway never sees the close frame, so it can never answer it. The close must
// still finish within outcome's wait limit.
TEST_F(ConnectionTest, CloseIsBoundedWhenTheGatewayNeverAnswersIt) {
    gateway.limit_reads(0);  // reads nothing, so never sees or answers the close frame
    auto c = open_connection(gateway);
    ASSERT_TRUE(c);
    ASSERT_TRUE(gateway.next_connection());
    EXPECT_EQ(outcome(run_close(*c)), "closed");
}

// Pings go out every 100 ms, and the session must end when nothing arrives within 100 ms of a
// ping. Because the gateway reads only the query, no pong ever comes.
TEST_F(ConnectionTest, KeepaliveEndsASessionWhoseGatewayFallsSilent) {
    using namespace std::chrono_literals;
    gateway.limit_reads(1);  // reads the request, then nothing: no pong ever comes
    // The KeepAlive is built from two 100 ms durations, the interval and the timeout.
    auto c = open_connection(gateway, client::KeepAlive{100ms, 100ms});
    ASSERT_TRUE(c);
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    auto waiting = run(*c, c->query_system_info());
    ASSERT_TRUE(conn->next_text());
    EXPECT_EQ(outcome(waiting), no_response);
    // The keepalive shutdown is what failed the waiting query. So by the time its outcome is
    // ready, the connection already reports closed, and no polling is needed.
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(outcome(run(*c, c->query_system_info())), receiver_gone);
    // Exactly one warning is expected. Its "0.1 s" is the 100 ms timeout given above.
    std::vector<std::string> warnings;
    for (const auto& r : log->records()) {
        if (r.level == log::Level::Warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings,
              std::vector<std::string>{"keepalive timeout, shutting down: nothing received for 0.1 s after a ping"});
    EXPECT_EQ(outcome(run_close(*c)), "closed");
}

// Pings go every 20 ms with a 200 ms timeout. Sleeping 400 ms covers twice the timeout, so the
// session only survives if answered pings keep resetting the deadline.
TEST_F(ConnectionTest, KeepaliveKeepsAnIdleSessionWhoseGatewayAnswersPings) {
    using namespace std::chrono_literals;
    auto c = open_connection(gateway, client::KeepAlive{20ms, 200ms});
    ASSERT_TRUE(c);
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    // Many intervals of silence but for the pongs.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(c->closed());
    // The variables are empty, so query cannot refuse them, and value() is called directly.
    auto answered = run(*c, c->query("{ a }", std::nullopt).value());
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":1})")));
    // The session still carries a query and its reply after the long idle period.
    EXPECT_EQ(outcome(answered), R"({"data":1,"errors":null})");
    EXPECT_FALSE(c->closed());
}

// from_seconds turns user-given seconds into a keepalive. An absent interval gives none, and a
// timeout without an interval is refused. The timeout defaults to the interval, as 2.5 gives
// 2500/2500. Zero, negative, NaN and infinite values are refused. An interval of 1e300 seconds
// comes out as 1000000000000 ms rather than overflowing.
TEST(KeepAliveTest, SecondsAsUsersGiveThem) {
    using namespace std::chrono_literals;
    using client::KeepAlive;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> interval, timeout;
        std::string expected;  // "none", "<interval ms>/<timeout ms>" or the error text
    };
    const std::string bad_interval = "ping_interval must be a positive, finite number of seconds";
    const std::string bad_timeout = "ping_timeout must be a positive, finite number of seconds";
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "none"},
        {2.5, std::nullopt, "2500/2500"},
        {1, 0.25, "1000/250"},
        {std::nullopt, 1, "ping_timeout needs ping_interval"},
        {0, std::nullopt, bad_interval},
        {-1, std::nullopt, bad_interval},
        {nan, std::nullopt, bad_interval},
        {inf, std::nullopt, bad_interval},
        {-inf, 1, bad_interval},
        {1, 0, bad_timeout},
        {1, nan, bad_timeout},
        {1, inf, bad_timeout},
        {1e300, 1, "1000000000000/1000"},
    };
    for (const auto& c : cases) {
        auto r = KeepAlive::from_seconds(c.interval, c.timeout);
        std::string shown;
        // The Result's error is a string. A success holds an optional, which is empty when no
        // keepalive was asked for.
        if (!r) shown = r.error();
        else if (!*r) shown = "none";
        else {
            // duration_cast to milliseconds truncates. For example, 0.25 s shows as 250.
            auto ms = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
            shown = ms((*r)->interval) + "/" + ms((*r)->timeout);
        }
        // -99 stands for an absent value in the failure message, since an optional has no printed
        // form of its own.
        EXPECT_EQ(shown, c.expected) << c.interval.value_or(-99) << " " << c.timeout.value_or(-99);
    }
}

}  // namespace
}  // namespace halcyx
