// The asynchronous building blocks: the bounded channel (room, the order in which waiting
// senders get it, cancellation and close), the one-item reply channel, and the fair mutex.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async.hpp"

namespace halcyx {
namespace {

using Channel = BoundedChannel<std::string>;
// Completes with the error code as a tuple element instead of throwing it, so the test coroutines
// can log failures as text.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Each send records "sent <item>" or "<item> failed: <reason>" when it completes.
void send(net::io_context& ctx, Channel& ch, std::string item, std::vector<std::string>& log,
          net::cancellation_slot slot = {}) {
    // Detached and, with the default empty slot, not cancellable; the item is copied into the
    // coroutine frame, so the caller's string may go away.
    net::co_spawn(
        ctx,
        [](Channel& ch, std::string item, std::vector<std::string>& log) -> net::awaitable<void> {
            auto [ec] = co_await ch.async_send(item, use_tuple);
            log.push_back(ec ? item + " failed: " + ec.message() : "sent " + item);
        }(ch, item, log),
        net::bind_cancellation_slot(slot, net::detached));
}

// Records "got <item>" or "receive failed: <reason>".
void receive(net::io_context& ctx, Channel& ch, std::vector<std::string>& log, net::cancellation_slot slot = {}) {
    net::co_spawn(
        ctx,
        [](Channel& ch, std::vector<std::string>& log) -> net::awaitable<void> {
            auto [ec, item] = co_await ch.async_receive(use_tuple);
            log.push_back(ec ? "receive failed: " + ec.message() : "got " + item);
        }(ch, log),
        net::bind_cancellation_slot(slot, net::detached));
}

using Log = std::vector<std::string>;

// Runs whatever is ready; coroutines that wait on the channel keep the context from running dry.
void settle(net::io_context& ctx) {
    // restart is needed because a context that has run out of work stays stopped; poll runs only
    // ready handlers and returns, so coroutines still waiting on the channel do not hang the test.
    ctx.restart();
    ctx.poll();
}

// Capacity 1: a takes the only place, b and c queue up. Each receive frees the place for the
// oldest waiting sender, so b is sent when a is taken and c when b is taken.
TEST(BoundedChannelTest, SendersBeyondCapacityWaitAndGetRoomInTheirOrder) {
    net::io_context ctx;
    Channel ch(1);
    Log log;
    for (auto item : {"a", "b", "c"}) send(ctx, ch, item, log);
    settle(ctx);
    EXPECT_EQ(log, (Log{"sent a"}));  // b and c wait for room
    for (int i = 0; i < 3; ++i) {
        receive(ctx, ch, log);
        settle(ctx);
    }
    EXPECT_EQ(log, (Log{"sent a", "sent b", "got a", "sent c", "got b", "got c"}));
}

// The waiting receiver takes a without a being queued, so the single place is still free when b is
// sent.
TEST(BoundedChannelTest, AWaitingReceiverTakesTheItemDirectly) {
    net::io_context ctx;
    Channel ch(1);
    Log log;
    receive(ctx, ch, log);
    settle(ctx);
    send(ctx, ch, "a", log);
    send(ctx, ch, "b", log);  // the queue is free again: no wait
    settle(ctx);
    EXPECT_EQ(log, (Log{"got a", "sent a", "sent b"}));
}

// b is cancelled while waiting behind a; c moves up into b's place, and the two receives get a and
// c, never b.
TEST(BoundedChannelTest, ACancelledSenderGivesUpItsPlaceAndItsItem) {
    net::io_context ctx;
    Channel ch(1);
    Log log;
    net::cancellation_signal cancel_b;
    send(ctx, ch, "a", log);
    send(ctx, ch, "b", log, cancel_b.slot());
    send(ctx, ch, "c", log);
    settle(ctx);
    cancel_b.emit(net::cancellation_type::terminal);
    settle(ctx);
    for (int i = 0; i < 2; ++i) receive(ctx, ch, log);
    settle(ctx);
    EXPECT_EQ(log, (Log{"sent a", "b failed: Operation canceled", "sent c", "got a", "got c"}));
}

// The cancelled receive has stopped waiting, so a stays queued for the next receive instead of
// being lost.
TEST(BoundedChannelTest, ACancelledReceiveLeavesLaterItemsForTheNextOne) {
    net::io_context ctx;
    Channel ch(1);
    Log log;
    net::cancellation_signal cancel;
    receive(ctx, ch, log, cancel.slot());
    settle(ctx);
    cancel.emit(net::cancellation_type::terminal);
    settle(ctx);
    send(ctx, ch, "a", log);
    receive(ctx, ch, log);
    settle(ctx);
    EXPECT_EQ(log, (Log{"receive failed: Operation canceled", "sent a", "got a"}));
}

// Close ends the receiver already waiting with end of file; in the second channel the queued item
// was accepted before the close but is dropped, so the later receive also gets end of file, while
// the waiting and later senders get broken pipe.
TEST(BoundedChannelTest, CloseFailsWaitingAndLaterOperationsAndDropsQueuedItems) {
    net::io_context ctx;
    Log log;
    {
        Channel ch(1);
        receive(ctx, ch, log);
        settle(ctx);
        ch.close();
        settle(ctx);
    }
    Channel ch(1);
    send(ctx, ch, "queued", log);
    send(ctx, ch, "waiting", log);
    settle(ctx);
    ch.close();
    send(ctx, ch, "late", log);
    receive(ctx, ch, log);
    settle(ctx);
    EXPECT_EQ(log, (Log{"receive failed: End of file", "sent queued", "waiting failed: Broken pipe",
                        "late failed: Broken pipe", "receive failed: End of file"}));
}

// ---------------------------------------------------------------------------------------------
// Reply channel

using Reply = ReplyChannel<std::string>;

// Records "reply <item>" or "no reply" when the receive completes.
void await_reply(net::io_context& ctx, Reply::Receiver receiver, Log& log, net::cancellation_slot slot = {}) {
    net::co_spawn(
        ctx,
        [](Reply::Receiver r, Log& log) -> net::awaitable<void> {
            // An empty optional means the wait ended without an item.
            auto item = co_await r.async_receive(net::use_awaitable);
            log.push_back(item ? "reply " + *item : "no reply");
        }(std::move(receiver), log),
        net::bind_cancellation_slot(slot, net::detached));
}

TEST(ReplyChannelTest, TheItemArrivesWhetherSentBeforeOrAfterTheWait) {
    // Both orders must deliver the item: a send before the wait is kept for the receive.
    for (bool sent_first : {true, false}) {
        SCOPED_TRACE(sent_first ? "sent first" : "waited first");
        net::io_context ctx;
        Log log;
        auto [sender, receiver] = Reply::make();
        if (sent_first) {
            EXPECT_TRUE(sender.send("a"));
        }
        await_reply(ctx, std::move(receiver), log);
        settle(ctx);
        if (!sent_first) {
            EXPECT_TRUE(sender.send("a"));
        }
        settle(ctx);
        EXPECT_EQ(log, (Log{"reply a"}));
    }
}

TEST(ReplyChannelTest, ADroppedSenderEndsTheWaitWithNothing) {
    // Dropped while the receiver waits, and dropped before it waits.
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "receiver waiting" : "receiver not yet waiting");
        net::io_context ctx;
        Log log;
        auto [sender, receiver] = Reply::make();
        // The sender is moved into an optional so that it can be destroyed at the chosen moment
        // with reset().
        auto held = std::make_optional(std::move(sender));
        if (waiting) {
            await_reply(ctx, std::move(receiver), log);
            settle(ctx);
            held.reset();
        } else {
            held.reset();
            await_reply(ctx, std::move(receiver), log);
        }
        settle(ctx);
        EXPECT_EQ(log, (Log{"no reply"}));
    }
}

TEST(ReplyChannelTest, TheSenderLearnsThatTheReceiverIsGone) {
    auto [sender, receiver] = Reply::make();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send("late"));
}

TEST(ReplyChannelTest, ACancelledWaitEndsWithNothingAndTheSenderStillSeesAReceiver) {
    net::io_context ctx;
    Log log;
    net::cancellation_signal cancel;
    auto [sender, receiver] = Reply::make();
    // The test keeps its own share of the receiver, so it outlives the cancelled coroutine and
    // send still finds a receiver.
    auto shared = std::make_shared<Reply::Receiver>(std::move(receiver));
    net::co_spawn(
        ctx,
        [](std::shared_ptr<Reply::Receiver> r, Log& log) -> net::awaitable<void> {
            auto item = co_await r->async_receive(net::use_awaitable);
            log.push_back(item ? "reply " + *item : "no reply");
        }(shared, log),
        net::bind_cancellation_slot(cancel.slot(), net::detached));
    settle(ctx);
    cancel.emit(net::cancellation_type::terminal);
    settle(ctx);
    EXPECT_EQ(log, (Log{"no reply"}));
    // The receiver object still exists: the item is taken, and kept for a later receive.
    EXPECT_TRUE(sender.send("kept"));
}

// ---------------------------------------------------------------------------------------------
// Async mutex

// Takes the lock, records "<name> in", holds it until `release` is set, records "<name> out".
// A cancelled wait records "<name> cancelled".
struct Holder {
    std::string name;
    bool release = false;
};

void hold(net::io_context& ctx, AsyncMutex& m, std::shared_ptr<Holder> h, Log& log,
          net::cancellation_slot slot = {}) {
    net::co_spawn(
        ctx,
        [](AsyncMutex& m, std::shared_ptr<Holder> h, Log& log) -> net::awaitable<void> {
            auto [ec] = co_await m.async_lock(use_tuple);
            if (ec) {
                log.push_back(h->name + " cancelled");
                co_return;
            }
            // The guard unlocks when the coroutine leaves this scope after "out", which hands the
            // lock to the next waiter.
            AsyncLockGuard guard(m);
            log.push_back(h->name + " in");
            auto ex = co_await net::this_coro::executor;
            // Yields until told to go, one handler at a time.
            while (!h->release) co_await net::post(ex, net::use_awaitable);
            log.push_back(h->name + " out");
        }(m, h, log),
        net::bind_cancellation_slot(slot, net::detached));
}

// Runs a bounded number of handlers: holders spin while they wait for release.
void run_some(net::io_context& ctx) {
    ctx.restart();
    // poll would never return while a holder spins, because each spin posts a new ready handler;
    // 200 single steps are enough for these tests.
    for (int i = 0; i < 200; ++i) ctx.poll_one();
}

TEST(AsyncMutexTest, WaitersGetTheLockOneAtATimeInTheOrderTheyAsked) {
    net::io_context ctx;
    AsyncMutex m;
    Log log;
    std::vector<std::shared_ptr<Holder>> holders;
    for (auto name : {"a", "b", "c", "d"}) {
        holders.push_back(std::make_shared<Holder>(Holder{name}));
        hold(ctx, m, holders.back(), log);
        run_some(ctx);
    }
    EXPECT_EQ(log, (Log{"a in"}));
    // Released in reverse order of asking: the lock still goes to the longest waiter.
    for (auto it = holders.rbegin(); it != holders.rend(); ++it) (*it)->release = true;
    run_some(ctx);
    EXPECT_EQ(log, (Log{"a in", "a out", "b in", "b out", "c in", "c out", "d in", "d out"}));
}

TEST(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
    net::io_context ctx;
    AsyncMutex m;
    Log log;
    net::cancellation_signal cancel_b;
    auto a = std::make_shared<Holder>(Holder{"a"});
    // b and c leave as soon as they hold the lock; b never gets it because it is cancelled while
    // waiting behind a.
    auto b = std::make_shared<Holder>(Holder{"b", true});
    auto c = std::make_shared<Holder>(Holder{"c", true});
    hold(ctx, m, a, log);
    run_some(ctx);
    hold(ctx, m, b, log, cancel_b.slot());
    run_some(ctx);
    hold(ctx, m, c, log);
    run_some(ctx);
    cancel_b.emit(net::cancellation_type::terminal);
    run_some(ctx);
    EXPECT_EQ(log, (Log{"a in", "b cancelled"}));
    a->release = true;
    run_some(ctx);
    EXPECT_EQ(log, (Log{"a in", "b cancelled", "a out", "c in", "c out"}));
    // Free again: the next one gets it at once.
    hold(ctx, m, std::make_shared<Holder>(Holder{"d", true}), log);
    run_some(ctx);
    EXPECT_EQ(log.back(), "d out");
}

}  // namespace
}  // namespace halcyx
