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
    EXPECT_EQ(thread_of(place_session().executor), thread_of(open.back().executor));
    open.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(thread_of(place_session().executor), first);
}

// Sessions rely on their executor running one handler at a time: handlers posted from several
// threads to one executor never overlap (ThreadSanitizer checks the plain counter too).
TEST(RuntimeTest, OneExecutorRunsItsHandlersOneAtATimeOnOneThread) {
    auto ex = place_session().executor;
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

TEST(RuntimeTest, WhatASpawnedTaskThrowsIsLogged) {
    auto log = test::CapturedLog::install();
    RuntimeSpawner spawner(place_session().executor);
    spawner.spawn([]() -> net::awaitable<void> {
        throw std::runtime_error("detached task broke");
        co_return;
    }());
    EXPECT_TRUE(log->wait_for([&](const test::CapturedLog::Record& r) {
        return r.level == log::Level::Error && r.message.find("detached task broke") != std::string::npos;
    }));
    test::CapturedLog::uninstall();
}

}  // namespace
}  // namespace halcyx
