// The bounded channel: room, the order in which waiting senders get it, cancellation and close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async.hpp"

namespace halcyx {
namespace {

using Channel = BoundedChannel<std::string>;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Each send records "sent <item>" or "<item> failed: <reason>" when it completes.
void send(net::io_context& ctx, Channel& ch, std::string item, std::vector<std::string>& log,
          net::cancellation_slot slot = {}) {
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
    ctx.restart();
    ctx.poll();
}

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

}  // namespace
}  // namespace halcyx
