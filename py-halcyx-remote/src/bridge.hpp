// The asyncio bridge: turns work on the runtime into an asyncio future of the caller's running
// loop. Runtime threads never take the interpreter lock: finished work goes into a per-loop
// completion queue, the first completion since the last drain wakes the loop once (an eventfd
// watched with loop.add_reader), and the loop's thread drains the whole batch.
#pragma once

#include <Python.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exception.hpp"
#include "pyref.hpp"
#include "result.hpp"
#include "runtime_spawner.hpp"

namespace pyhalcyx {

namespace net = boost::asio;
using halcyx::Executor;

// What a piece of work ends with: its value, or the library's error (raised as HalcyxError).
template <class T>
using Outcome = halcyx::Result<T, halcyx::HalcyxError>;

// One finished piece of work, waiting for its loop's thread. Holds a strong reference to its
// future, released only by the drain (with the interpreter lock).
class Completion {
public:
    virtual ~Completion() = default;
    // On the loop's thread: the result (new reference), or null with a Python error set.
    virtual PyObject* to_python() = 0;
    PyObject* future = nullptr;
    // The future's cancellation callback (strong), taken off the future before its outcome is
    // set: a finished call has nothing left to cancel, and the loop is spared a callback.
    // Never null once the work has started.
    PyObject* done_callback = nullptr;
};

class LoopQueue {
public:
    ~LoopQueue();
    // Any thread, no interpreter lock needed.
    void push(std::unique_ptr<Completion> completion);
    // Asks for a drain soon (used when log records are waiting).
    void wake();
    // The loop's thread, with the interpreter lock.
    void drain();
    // With the interpreter lock: fails what is still queued (the loop has closed).
    void abandon();
    // With the interpreter lock, once the loop has closed and left the registry: whatever is
    // pushed from now on goes to the orphans, settled by the next thread that holds the lock.
    void detach();

    int event_fd = -1;
    bool threadsafe_call = false;  // the loop cannot watch a file descriptor
    PyObject* loop = nullptr;      // borrowed: the registry keeps it alive
    PyObject* drain_callable = nullptr;

private:
    void signal();
    std::mutex mutex_;
    std::vector<std::unique_ptr<Completion>> items_;
    bool signalled_ = false;
    bool detached_ = false;
};

// Cancelling the future signals the work on its own executor.
struct CancelState {
    explicit CancelState(Executor ex) : executor(std::move(ex)) {}
    Executor executor;
    net::cancellation_signal signal;
};

struct Prepared {
    std::shared_ptr<LoopQueue> queue;
    PyRef future;
    PyRef done_callback;
    std::shared_ptr<CancelState> cancel;
};

// The synchronous half's last steps: running loop (RuntimeError if none), a future from the
// loop's own factory, the cancellation callback. Null with a Python error set on failure.
std::optional<Prepared> prepare(const Executor& ex);

bool interpreter_finalizing();

namespace detail {
template <class T, class Convert>
class ValueCompletion final : public Completion {
public:
    explicit ValueCompletion(Convert c) : convert_(std::move(c)) {}
    PyObject* to_python() override {
        if (!outcome) {
            PyErr_SetString(PyExc_RuntimeError, "halcyx_remote: the operation ended without an outcome");
            return nullptr;
        }
        if (!outcome->has_value()) return set_halcyx_error(outcome->error());
        return convert_(std::move(*outcome).value());
    }
    std::optional<Outcome<T>> outcome;

private:
    Convert convert_;
};
}  // namespace detail

// Starts `work` on `ex` now and returns the future (new reference) that completes with
// convert(value), a Python object made on the loop's thread, or with HalcyxError.
template <class T, class Convert>
PyObject* spawn(const Executor& ex, net::awaitable<Outcome<T>> work, Convert convert) {
    auto prepared = prepare(ex);
    if (!prepared) return nullptr;  // the work never starts
    auto completion = std::make_unique<detail::ValueCompletion<T, Convert>>(std::move(convert));
    completion->future = PyRef::borrow(prepared->future.get()).release();
    completion->done_callback = prepared->done_callback.release();
    auto* slot = completion.get();
    net::co_spawn(
        ex,
        [](net::awaitable<Outcome<T>> w, detail::ValueCompletion<T, Convert>* out) -> net::awaitable<void> {
            out->outcome.emplace(co_await std::move(w));
        }(std::move(work), slot),
        net::bind_cancellation_slot(prepared->cancel->signal.slot(),
                                    [queue = prepared->queue, completion = std::move(completion),
                                     cancel = prepared->cancel](std::exception_ptr) mutable {
                                        queue->push(std::move(completion));
                                    }));
    return prepared->future.release();
}

// Module set-up: caches asyncio's callables.
bool init_bridge();

}  // namespace pyhalcyx
