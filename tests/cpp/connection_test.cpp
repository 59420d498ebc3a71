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

#include "connection.hpp"
#include "lib.hpp"
#include "test_gateway.hpp"

namespace halcyx {
namespace {

using test::start_on_worker;
using test::wait_result;
using Outcomes = std::vector<std::shared_future<std::string>>;

template <class T>
std::string show(const Result<T, HalcyxError>& r) {
    if (!r) return "error: " + r.error().display();
    if constexpr (std::is_same_v<T, std::string>) return *r;
    else return "ok";
}
std::string show(const Result<void, HalcyxError>& r) { return r ? "ok" : "error: " + r.error().display(); }

// Starts the operation on the current executor; its outcome, shown, comes through the future.
template <class R>
net::awaitable<std::shared_future<std::string>> start(net::awaitable<R> op, net::cancellation_slot slot = {}) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future().share();
    net::co_spawn(
        co_await net::this_coro::executor,
        [](net::awaitable<R> op, std::shared_ptr<std::promise<std::string>> p) -> net::awaitable<void> {
            p->set_value(show(co_await std::move(op)));
        }(std::move(op), promise),
        net::bind_cancellation_slot(slot, net::detached));
    co_return future;
}

std::string reply(std::uint64_t id, std::string_view rest) {
    return R"({"type":"graphql_response","request_id":)" + std::to_string(id) + "," + std::string(rest) + "}";
}

// The document of an envelope the gateway received.
std::string document_of(const std::optional<std::string>& envelope) {
    if (!envelope) return "(nothing)";
    auto at = envelope->find(R"("document":")");
    if (at == std::string::npos) return "(no document)";
    at += 12;
    return envelope->substr(at, envelope->find('"', at) - at);
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { log = test::CapturedLog::install(); }
    void TearDown() override { test::CapturedLog::uninstall(); }
    test::TestGateway gateway;
    std::shared_ptr<test::CapturedLog> log;
};

TEST_F(ConnectionTest, OperationsRunOneAtATimeInTheOrderAsked) {
    auto started = start_on_worker([url = gateway.url()]() -> net::awaitable<std::optional<Outcomes>> {
        auto facade = co_await connect(url, "t", std::nullopt);
        if (!facade) co_return std::nullopt;
        Connection c(std::move(facade).value());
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
    auto outcomes = wait_result(started);
    ASSERT_TRUE(outcomes && *outcomes);
    std::vector<std::string> documents;
    for (std::uint64_t id = 0; id < 3; ++id) {
        documents.push_back(document_of(conn->next_text()));
        ASSERT_TRUE(conn->send_text(reply(id, R"("data":{"data":{"n":)" + std::to_string(id) + "}}")));
    }
    EXPECT_EQ(documents[0], "{ one }");
    EXPECT_TRUE(documents[1].starts_with("mutation PostMessage")) << documents[1];
    EXPECT_EQ(documents[2], "{ three }");
    std::vector<std::string> shown;
    for (auto& f : **outcomes) shown.push_back(f.get());
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"data":{"n":0},"errors":null})", "ok",
                                               R"({"data":{"n":2},"errors":null})"}));

    // Each request went out only after the one before it was answered.
    std::vector<std::string> order;
    for (const auto& r : log->records()) {
        if (r.message.starts_with("Sending message: ")) order.push_back("send");
        else if (r.message == "GraphQL response") order.push_back("reply");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"send", "reply", "send", "reply", "send", "reply"}));
}

TEST_F(ConnectionTest, ACancelledWaitGivesUpItsTurn) {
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
        cancel->emit(net::cancellation_type::terminal);
        co_return out;
    });
    auto conn = gateway.next_connection();
    ASSERT_TRUE(conn);
    auto outcomes = wait_result(started);
    ASSERT_TRUE(outcomes && *outcomes);
    EXPECT_EQ(document_of(conn->next_text()), "{ a }");
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":1})")));
    EXPECT_EQ(document_of(conn->next_text()), "{ c }");
    ASSERT_TRUE(conn->send_text(reply(1, R"("data":{"data":3})")));
    std::vector<std::string> shown;
    for (auto& f : **outcomes) shown.push_back(f.get());
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"data":1,"errors":null})", "error: operation cancelled",
                                               R"({"data":3,"errors":null})"}));
}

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
    ASSERT_TRUE(conn->send_text(reply(0, R"("data":{"data":[true],"errors":[{"message":"m","path":["p",1]}]})")));
    auto outcome = wait_result(done);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->size(), 3u);
    EXPECT_TRUE((*outcome)[0].starts_with("query refused: ")) << (*outcome)[0];
    EXPECT_TRUE((*outcome)[1].starts_with("error: ")) << (*outcome)[1];
    EXPECT_EQ((*outcome)[2],
              R"({"data":[true],"errors":[{"message":"m","locations":null,"path":["p",1],"extensions":null}]})");
}

}  // namespace
}  // namespace halcyx
