// The runtime's workers and the spawner's remote handles.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_spawner.hpp"
#include "test_gateway.hpp"

namespace halcyx {
namespace {

using namespace std::chrono_literals;

std::thread::id thread_of(const Executor& ex) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    net::post(ex, [&p] { p.set_value(std::this_thread::get_id()); });
    return f.get();
}

// Sessions open at the same time spread over one worker thread per core, evenly; once they have
// closed, the next session goes back to the first worker (a warm thread for one session after
// another).
TEST(RuntimeTest, SessionsSpreadOverOneWorkerThreadPerCore) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<SessionPlace> open;
    std::map<std::thread::id, int> per_thread;
    for (unsigned i = 0; i < 2 * cores; ++i) {
        open.push_back(place_session());
        ++per_thread[thread_of(open.back().executor)];
    }
    EXPECT_EQ(per_thread.size(), cores);
    for (const auto& [thread, n] : per_thread) EXPECT_EQ(n, 2);
    const auto first = thread_of(open.front().executor);
    // A closed session gives its place back: the emptiest worker takes the next one.
    open.back().place.release();
    EXPECT_EQ(thread_of(session_executor()), thread_of(open.back().executor));
    open.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(thread_of(place_session().executor), first);
}

// Sessions rely on their executor running one handler at a time: handlers posted from several
// threads to one executor never overlap (ThreadSanitizer checks the plain counter too).
TEST(RuntimeTest, OneExecutorRunsItsHandlersOneAtATimeOnOneThread) {
    auto ex = session_executor();
    const auto home = thread_of(ex);
    long counter = 0;
    bool elsewhere = false;
    constexpr int per_thread = 20000;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                net::post(ex, [&] {
                    ++counter;
                    if (std::this_thread::get_id() != home) elsewhere = true;
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    std::promise<long> total;
    net::post(ex, [&] { total.set_value(counter); });
    EXPECT_EQ(total.get_future().get(), 4L * per_thread);
    EXPECT_FALSE(elsewhere);
}

TEST(RuntimeTest, DroppingARemoteHandleCancelsItsTask) {
    auto ex = session_executor();
    std::promise<void> started;
    std::promise<bool> cancelled;
    auto outcome = cancelled.get_future();
    {
        auto handle = RuntimeSpawner(ex).spawn_with_handle(
            [](std::promise<void>& running, std::promise<bool>& done) -> net::awaitable<void> {
                net::steady_timer timer(co_await net::this_coro::executor, 30s);
                // The handle's drop is posted to this same executor, so it runs only once the
                // task is suspended on its timer.
                running.set_value();
                auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
                done.set_value(ec == net::error::operation_aborted);
            }(started, cancelled));
        ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    }
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

TEST(RuntimeTest, WhatASpawnedTaskThrowsIsLoggedAndItsResultGoesToItsOwner) {
    auto log = test::CapturedLog::install();
    RuntimeSpawner spawner(session_executor());
    spawner.spawn([]() -> net::awaitable<void> {
        throw std::runtime_error("detached task broke");
        co_return;
    }());
    std::promise<int> result;
    auto outcome = result.get_future();
    auto handle = spawner.spawn_with_handle([]() -> net::awaitable<int> { co_return 7; }(),
                                            [&result](int value) { result.set_value(value); });
    auto thrown = spawner.spawn_with_handle([]() -> net::awaitable<int> {
        throw std::runtime_error("handled task broke");
        co_return 0;
    }(), [](int) { ADD_FAILURE() << "a task that threw has no result"; });
    for (std::string what : {"detached task broke", "handled task broke"}) {
        EXPECT_TRUE(log->wait_for([&](const test::CapturedLog::Record& r) {
            return r.level == log::Level::Error && r.message.find(what) != std::string::npos;
        })) << what;
    }
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), 7);
    test::CapturedLog::uninstall();
}

}  // namespace
}  // namespace halcyx
