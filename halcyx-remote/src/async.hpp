// Asynchronous building blocks on Asio: a bounded channel, a one-item reply channel that knows
// when its other side is gone, and a fair async mutex. All support per-operation cancellation.
// Each belongs to one thread: a session's live on its worker, where every operation on them,
// every cancellation and every completion happens, so none takes a lock.
#pragma once

#include "net.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace halcyx {

namespace detail {

// A stored completion handler, type-erased. Completing posts it to its own executor, never
// running it inline.
template <class... Args>
class Completion {
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
        explicit Impl(H h) : handler(std::move(h)) {}
        void post(Args... args) override {
            auto ex = net::get_associated_executor(handler);
            net::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
        }
        H handler;
    };

public:
    Completion() = default;
    template <class H>
    explicit Completion(H h) : impl_(std::make_unique<Impl<H>>(std::move(h))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void post(Args... args) && {
        auto impl = std::move(impl_);
        impl->post(std::move(args)...);
    }

private:
    std::unique_ptr<Base> impl_;
};

template <class T>
inline constexpr bool is_completion = false;
template <class... A>
inline constexpr bool is_completion<Completion<A...>> = true;

// Completes a handler now: posted to its own executor, never run inline. A handler completed at
// once is posted as it is, without being stored first.
template <class Handler, class... Args>
void post_completion(Handler&& handler, Args&&... args) {
    if constexpr (is_completion<std::decay_t<Handler>>) {
        std::move(handler).post(std::forward<Args>(args)...);
    } else {
        auto ex = net::get_associated_executor(handler);
        net::post(ex, [h = std::forward<Handler>(handler), ... a = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
            std::move(h)(std::move(a)...);
        });
    }
}

// Operations waiting their turn, served first come, first served, each with a payload. A
// cancelled wait leaves its place at once and completes with operation_aborted.
template <class Payload>
class WaitQueue {
public:
    struct Waiter {
        Completion<error_code> handler;
        Payload payload;
        typename std::list<std::shared_ptr<Waiter>>::iterator place;
        bool queued = false;
    };

    template <class Handler>
    void push(Handler handler, Payload payload) {
        auto waiter = std::make_shared<Waiter>();
        auto slot = net::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](net::cancellation_type) {
                auto w = weak.lock();
                if (!w || !w->queued) return;
                waiters_.erase(w->place);
                w->queued = false;
                std::move(w->handler).post(error_code(net::error::operation_aborted));
            });
        }
        waiter->handler = Completion<error_code>(std::move(handler));
        waiter->payload = std::move(payload);
        waiter->queued = true;
        auto place = waiters_.insert(waiters_.end(), waiter);
        waiter->place = place;
    }

    bool empty() const { return waiters_.empty(); }

    // The longest waiter, out of the queue.
    std::shared_ptr<Waiter> pop() {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->queued = false;
        return w;
    }

    // Every waiter, out of the queue.
    std::list<std::shared_ptr<Waiter>> take_all() {
        for (auto& w : waiters_) w->queued = false;
        return std::exchange(waiters_, {});
    }

private:
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// A bounded multi-producer channel with one receiver: up to `capacity` items wait for the
// receiver, further senders wait for room, first come first served. Closing fails every waiting
// and later operation: senders with broken_pipe, the receiver with eof; items still queued are
// dropped. Meant for small capacities (a queued item is taken from the front of a vector).
template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Queues the item, or hands it to the waiting receiver, at once if it can: false when the
    // queue is full or closed (the item is then left alone).
    bool try_send(T& item) {
        if (closed_ || !senders_.empty()) return false;
        if (receiver_) {
            std::move(receiver_).post(error_code{}, std::move(item));
            return true;
        }
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        return true;
    }

    // Completes once the item is queued or handed to the receiver.
    template <class Token>
    auto async_send(T item, Token&& token) {
        return net::async_initiate<Token, void(error_code)>(
            [this](auto handler, T item) {
                if (closed_) {
                    detail::post_completion(std::move(handler), error_code(net::error::broken_pipe));
                    return;
                }
                if (try_send(item)) {
                    detail::post_completion(std::move(handler), error_code{});
                    return;
                }
                senders_.push(std::move(handler), std::move(item));
            },
            token, std::move(item));
    }

    // Completes with the next item; one receive at a time.
    template <class Token>
    auto async_receive(Token&& token) {
        return net::async_initiate<Token, void(error_code, T)>(
            [this](auto handler) {
                if (closed_) {
                    detail::post_completion(std::move(handler), error_code(net::error::eof), T{});
                    return;
                }
                if (!items_.empty()) {
                    T item = std::move(items_.front());
                    items_.erase(items_.begin());
                    if (!senders_.empty()) {
                        // Room again: the longest waiting sender's item joins the queue.
                        auto w = senders_.pop();
                        items_.push_back(std::move(w->payload));
                        std::move(w->handler).post(error_code{});
                    }
                    detail::post_completion(std::move(handler), error_code{}, std::move(item));
                    return;
                }
                auto slot = net::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([this](net::cancellation_type) {
                        if (receiver_) std::move(receiver_).post(error_code(net::error::operation_aborted), T{});
                    });
                }
                receiver_ = detail::Completion<error_code, T>(std::move(handler));
            },
            token);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        auto items = std::move(items_);
        if (receiver_) std::move(receiver_).post(error_code(net::error::eof), T{});
        for (auto& w : senders_.take_all()) std::move(w->handler).post(error_code(net::error::broken_pipe));
    }

private:
    const std::size_t capacity_;
    bool closed_ = false;
    std::vector<T> items_;
    detail::WaitQueue<T> senders_;
    detail::Completion<error_code, T> receiver_;
};

// A channel for exactly one item. The receiver sees the item, or nothing once the sender is
// gone; the sender learns whether the receiver still exists.
template <class T>
class ReplyChannel {
    struct State {
        std::optional<T> item;
        bool sender_gone = false;
        bool receiver_gone = false;
        detail::Completion<std::optional<T>> waiter;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            release();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver no longer exists; the item is then dropped.
        bool send(T item) {
            if (state_->receiver_gone) return false;
            if (state_->waiter) std::move(state_->waiter).post(std::optional<T>(std::move(item)));
            else state_->item = std::move(item);
            return true;
        }

    private:
        void release() {
            if (!state_) return;
            auto state = std::move(state_);
            state->sender_gone = true;
            if (state->waiter) std::move(state->waiter).post(std::optional<T>());
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            state_->receiver_gone = true;
            state_->item.reset();
        }

        // Completes with the item, or with nothing when the sender went away without one (or
        // the wait was cancelled).
        template <class Token>
        auto async_receive(Token&& token) {
            return net::async_initiate<Token, void(std::optional<T>)>(
                [state = state_](auto handler) {
                    if (state->item || state->sender_gone) {
                        detail::post_completion(std::move(handler), std::exchange(state->item, std::nullopt));
                        return;
                    }
                    auto slot = net::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) {
                        slot.assign([state](net::cancellation_type) {
                            if (state->waiter) std::move(state->waiter).post(std::optional<T>());
                        });
                    }
                    state->waiter = detail::Completion<std::optional<T>>(std::move(handler));
                },
                token);
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

// An async mutex that serves waiters first come, first served. A cancelled wait gives up its
// place in the queue.
class AsyncMutex {
public:
    // With more than one holder allowed, up to that many hold it at once (a counting
    // semaphore); the rest wait, still first come, first served.
    explicit AsyncMutex(std::size_t holders = 1) : holders_(std::max<std::size_t>(holders, 1)) {}

    // Takes the lock at once if it is free.
    bool try_lock() {
        if (held_ >= holders_) return false;
        ++held_;
        return true;
    }

    template <class Token>
    auto async_lock(Token&& token) {
        return net::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                if (try_lock()) {
                    detail::post_completion(std::move(handler), error_code{});
                    return;
                }
                waiters_.push(std::move(handler), std::monostate{});
            },
            token);
    }

    // Hands the lock to the longest waiter, or frees it.
    void unlock() {
        if (waiters_.empty()) {
            --held_;
            return;
        }
        std::move(waiters_.pop()->handler).post(error_code{});
    }

private:
    const std::size_t holders_;
    std::size_t held_ = 0;
    detail::WaitQueue<std::monostate> waiters_;
};

// A one-way latch: waits complete once it is set (at once if it already is). A cancelled wait
// completes with operation_aborted; the latch is not affected.
class AsyncEvent {
public:
    template <class Token>
    auto async_wait(Token&& token) {
        return net::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                if (set_) {
                    detail::post_completion(std::move(handler), error_code{});
                    return;
                }
                waiters_.push(std::move(handler), std::monostate{});
            },
            token);
    }

    void set() {
        if (std::exchange(set_, true)) return;
        for (auto& w : waiters_.take_all()) std::move(w->handler).post(error_code{});
    }

private:
    bool set_ = false;
    detail::WaitQueue<std::monostate> waiters_;
};

// Holds an AsyncMutex from a successful async_lock until destroyed.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& m) : mutex_(&m) {}
    AsyncLockGuard(AsyncLockGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
    ~AsyncLockGuard() {
        if (mutex_) mutex_->unlock();
    }

private:
    AsyncMutex* mutex_;
};

}  // namespace halcyx
