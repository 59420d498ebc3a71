// A scriptable WebSocket gateway for tests, listening on 127.0.0.1 on an ephemeral port, and
// small helpers to drive the library's coroutines from a test thread with bounded waits.
//
// The gateway runs on its own thread. A test takes each accepted connection with
// next_connection(), reads what the client sent, and decides what to send back, in any order.
// Every wait is bounded; a wait that runs out reports failure instead of blocking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "runtime_spawner.hpp"

namespace halcyx::test {

using namespace std::chrono_literals;

// Generous: only a broken test ever waits this long.
inline constexpr std::chrono::milliseconds wait_limit = 10s;

// The opening-handshake request as the gateway received it.
struct Handshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // The value of the header (case-insensitive name), if present exactly once.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// One accepted TCP connection. Sending operations wait until the frame is written and return
// false when that failed or took longer than wait_limit.
class GatewayConnection {
public:
    struct Impl;
    explicit GatewayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const Handshake& handshake() const;

    // The next text message from the client; nothing if the client closed the connection
    // first or none came in time.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = wait_limit);
    // True once the client's side of the TCP connection is gone (EOF, reset, or the closing
    // handshake completed).
    bool wait_closed(std::chrono::milliseconds limit = wait_limit);
    // Once the connection has ended: the status code of the client's close frame, 1005 for a
    // close frame without one, 1006 when TCP ended without a close frame (or the gateway was
    // not reading); nothing if it did not end in time.
    std::optional<int> close_code(std::chrono::milliseconds limit = wait_limit);

    bool send_text(std::string text);
    bool send_binary(std::string data);
    bool ping(std::string payload);
    bool pong(std::string payload);  // unsolicited
    // A close frame with status 1000 and this reason.
    bool close(std::string reason);
    // A close frame without a payload (no status, no reason).
    bool close_without_frame();
    // Shuts down the gateway's sending direction only: the client reads the end of the stream.
    bool half_close();
    // Drops the TCP connection without any close frame.
    bool drop();

private:
    std::shared_ptr<Impl> impl_;
};

class TestGateway {
public:
    TestGateway();
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path = "/") const;

    // Later opening handshakes are answered with this HTTP status instead of an upgrade.
    void reject_upgrades(int status);
    // Later connections read this many messages, then leave everything else unread.
    void limit_reads(std::size_t messages);

    // The next connection whose opening handshake has been read (and answered).
    std::shared_ptr<GatewayConnection> next_connection(std::chrono::milliseconds limit = wait_limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A 127.0.0.1 port that nothing listens on (it was bound and released again).
std::uint16_t unused_port();

// Log records kept for the test to look at; install with CapturedLog::install().
class CapturedLog : public log::Sink {
public:
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
    };

    // Installs a fresh capturing sink at trace level.
    static std::shared_ptr<CapturedLog> install();
    // Removes any sink and turns logging off again.
    static void uninstall();

    void write(log::Level level, std::string_view target, std::string message) override;

    std::vector<Record> records() const;
    // Waits until a record satisfies pred; returns it.
    std::optional<Record> wait_for(const std::function<bool(const Record&)>& pred,
                                   std::chrono::milliseconds limit = wait_limit) const;
    std::optional<Record> wait_for_warn(std::chrono::milliseconds limit = wait_limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Record> records_;
};

// Runs the coroutine made by make() on a worker of the runtime, as every session must,
// and hands back its result. make is kept alive in the coroutine frame, so a capturing lambda
// is fine as long as it captures by value.
template <class F>
auto start_on_worker(F make) {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        place_session().executor, [](F f) -> net::awaitable<T> { co_return co_await f(); }(std::move(make)),
        [promise](std::exception_ptr e, T value) {
            if (e) promise->set_exception(e);
            else promise->set_value(std::move(value));
        });
    return future;
}

// The future's value, or nothing (with a test failure) when it did not come within limit.
template <class T>
std::optional<T> wait_result(std::future<T>& future, std::chrono::milliseconds limit = wait_limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for the client";
        return std::nullopt;
    }
    return future.get();
}

// A one-shot signal from a coroutine to the test thread.
class Signal {
public:
    void set() { promise_->set_value(); }
    bool wait(std::chrono::milliseconds limit = wait_limit) {
        return future_.wait_for(limit) == std::future_status::ready;
    }

private:
    std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
    std::shared_future<void> future_ = promise_->get_future().share();
};

}  // namespace halcyx::test
