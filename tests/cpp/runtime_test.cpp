// The runtime's workers and the spawner's remote handles.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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


// What the batch-end hook saw: how many of the test's handlers had run each time it was called.
// Every worker calls the hook: only the test's own worker is watched.
std::atomic<std::thread::id> watched_worker;
std::atomic<int> handlers_run{0};
std::atomic<int> last_seen{0};
std::vector<int> seen_at_batch_end;  // only the watched worker touches it while the hook is set
void note_batch_end() {
    if (std::this_thread::get_id() != watched_worker.load()) return;
    int n = handlers_run.load();
    if (seen_at_batch_end.empty() || seen_at_batch_end.back() != n) seen_at_batch_end.push_back(n);
    last_seen = n;
}

// Handlers that are ready together run as batches, the hook after each: a batch ends after 16
// handlers, after a handler that took long, or where a handler says so (before long work of its
// own), so that what the hook gives never waits for long. Only a worker's own thread counts as one.
TEST(RuntimeTest, TheBatchEndHookRunsAfterEachBatchOfReadyHandlers) {
    auto ex = place_session().executor;
    EXPECT_FALSE(on_worker_thread());
    // What the hook saw while `count` handlers, made ready at once, ran; `each(i)` runs in the
    // i-th of them (from 1), after it is counted.
    auto run_burst = [&](int count, std::function<void(int)> each = {}) {
        std::promise<bool> on_worker;
        std::promise<void> done;
        net::post(ex, [&] {
            handlers_run = 0;
            last_seen = -1;
            seen_at_batch_end.clear();
            on_worker.set_value(on_worker_thread());
            for (int i = 1; i <= count; ++i) {
                net::post(ex, [&, i] {
                    ++handlers_run;
                    if (each) each(i);
                    if (i == count) done.set_value();
                });
            }
        });
        EXPECT_TRUE(on_worker.get_future().get());
        done.get_future().get();
        // The batch that ran the last handler ends (the worker may go on with others first).
        for (int i = 0; i < 5000 && last_seen != count; ++i) std::this_thread::sleep_for(1ms);
        std::promise<std::vector<int>> seen;
        net::post(ex, [&] { seen.set_value(seen_at_batch_end); });
        return seen.get_future().get();
    };
    watched_worker = thread_of(ex);
    set_batch_end_hook(note_batch_end);
    auto hundred = run_burst(100);
    auto long_second = run_burst(5, [](int i) {
        if (i == 1) std::this_thread::sleep_for(2ms);
    });
    auto said = run_burst(5, [](int i) {
        if (i == 3) end_batch_now();
    });
    set_batch_end_hook(nullptr);
    thread_of(ex);  // the watched worker's last call of the hook is over

    // A hundred: batches of at most 16 handlers (the starter among the first), the hook after
    // each, not after every handler.
    ASSERT_FALSE(hundred.empty());
    EXPECT_EQ(hundred.back(), 100);
    EXPECT_LT(hundred.size(), 100u);
    int before = 0;
    for (int n : hundred) {
        EXPECT_LE(n - before, 16) << "after " << before << " handlers";
        before = n;
    }
    // A handler that sleeps ends its batch, or the next one does (a batch's first handler never
    // ends it alone): the rest wait for no more than that.
    EXPECT_TRUE(std::find_if(long_second.begin(), long_second.end(), [](int n) { return n == 1 || n == 2; }) !=
                long_second.end())
        << ::testing::PrintToString(long_second);
    EXPECT_EQ(long_second.back(), 5);
    // Said by the third handler: the hook ran there.
    EXPECT_NE(std::find(said.begin(), said.end(), 3), said.end()) << ::testing::PrintToString(said);
    EXPECT_EQ(said.back(), 5);
}
}  // namespace
}  // namespace halcyx
