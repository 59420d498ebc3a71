// The asyncio bridge: turns work on the runtime into an asyncio future of the caller's running
// loop. Runtime threads never take the interpreter lock: finished work goes into a per-loop
// completion queue, the first completion since the last drain wakes the loop once (an eventfd
// watched with loop.add_reader), and the loop's thread drains the whole batch.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exception.hpp"
#include "pyref.hpp"
#include "result.hpp"
#include "runtime_spawner.hpp"

namespace pyhalcyx {

namespace net = halcyx::net;
using halcyx::Executor;

// What a piece of work ends with: its value, or the library's error (raised as HalcyxError).
template <class T>
using Outcome = halcyx::Result<T, halcyx::HalcyxError>;

// Cancelling the future signals the work on its own executor.
struct CancelState : std::enable_shared_from_this<CancelState> {
    std::optional<Executor> executor;  // set once the work's place is known
    PyObject* future = nullptr;         // the call's future, for finding it; never dereferenced
    net::cancellation_signal signal;
    // Signals the work from any thread.
    void cancel();
    // While its queue counts the work as running: its place in the queue's list (guarded by the
    // queue's mutex), and the reference that keeps it there. Listing takes no allocation.
    CancelState* prev = nullptr;
    CancelState* next = nullptr;
    std::shared_ptr<CancelState> listed;
};

// One finished piece of work, waiting for its loop's thread. Holds a strong reference to its
// future, released only with the interpreter lock.
class Completion {
public:
    virtual ~Completion() = default;
    // On the loop's thread: the result (new reference), or null with a Python error set.
    virtual PyObject* to_python() = 0;
    // Any thread: drops the value of an outcome nobody will receive (it may own a session).
    virtual void drop_value() = 0;
    // Any thread: the work threw instead of ending with an outcome.
    virtual void fail(std::string text) = 0;
    // On the work's worker: makes the work and runs it, leaving its outcome here. Everything the
    // work allocates is then allocated, and freed, on that one thread.
    virtual net::awaitable<void> run() = 0;
    PyObject* future = nullptr;
    // The future's cancellation callback (strong), taken off the future before its outcome is
    // set: a finished call has nothing left to cancel, and the loop is spared a callback.
    // Never null once the work has started.
    PyObject* done_callback = nullptr;
    std::shared_ptr<CancelState> cancel;
};

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
public:
    ~LoopQueue();
    // Any thread, no interpreter lock needed.
    void push(std::unique_ptr<Completion> completion);
    // Asks for a drain soon (log records or undeliverable outcomes are waiting).
    void wake();
    // The loop's thread, with the interpreter lock. False with a Python error set when a
    // KeyboardInterrupt (or another non-Exception) arrived while Python code ran.
    bool drain();
    // With the interpreter lock, once the loop has closed or gone: whatever is queued or pushed
    // from now on goes to the undeliverable list, and the work still running is cancelled.
    void retire();
    // With the interpreter lock: a piece of work of this loop starts.
    void started(const std::shared_ptr<CancelState>& cancel);
    // With the interpreter lock, on the loop's thread: the future of a running call was
    // cancelled; the call's work is signalled (nothing if it has finished meanwhile).
    void cancel(PyObject* future);

    int event_fd = -1;
    unsigned generation = 0;        // the process (fork) generation that made the queue
    PyObject* loop_key = nullptr;  // the loop's address, its key in the loop table; never dereferenced

    // Any thread: makes the loop's descriptor readable, so that the loop drains the queue.
    void signal();

private:
    void unlist(CancelState& c);
    std::mutex mutex_;
    std::vector<std::unique_ptr<Completion>> items_;
    CancelState* running_ = nullptr;  // the work under way, a doubly linked list
    bool signalled_ = false;
    bool retired_ = false;
};

struct Prepared {
    std::shared_ptr<LoopQueue> queue;
    PyRef future;
    PyRef done_callback;
    std::shared_ptr<CancelState> cancel;
};

// The synchronous half's last steps: running loop (RuntimeError if none), a future from the
// loop's own factory, the cancellation callback. Null with a Python error set on failure.
std::optional<Prepared> prepare();

// What a call ends with when its work failed in a way other than an error value.
inline halcyx::HalcyxError internal_error(std::string text) {
    return halcyx::HalcyxError::generic(std::move(text), halcyx::HalcyxError::Kind::Internal);
}

// The text a call ends with when its work met an exception instead of an outcome.
std::string exception_text(std::exception_ptr e);

// True if the executor belongs to this process's runtime (false for a connection inherited
// through fork, whose workers do not exist here).
bool usable_here(const Executor& ex);
// A future of the running loop that has already failed with HalcyxError (new reference).
PyObject* failed_future(const std::string& text);
extern const char* const foreign_connection_text;

// True once the interpreter has begun to exit (the module's atexit hook has run).
bool interpreter_finalizing();
// True once the interpreter itself finalizes: from then on a thread other than the one that
// finalizes is ended when it takes the interpreter lock back.
bool interpreter_finalizing_now();

namespace detail {
template <class A>
struct work_value;
template <class T>
struct work_value<net::awaitable<Outcome<T>>> {
    using type = T;
};

// The work as a function that makes it: called on the worker, so that the work's coroutine frames
// are made there. Work already made (an awaitable) is handed over as it is.
template <class Work>
auto as_maker(Work work) {
    if constexpr (std::is_invocable_v<Work&>) {
        return work;
    } else {
        return [w = std::move(work)]() mutable { return std::move(w); };
    }
}

template <class Make>
using work_value_t = typename work_value<std::invoke_result_t<Make&>>::type;

template <class T, class Make, class Convert>
class ValueCompletion final : public Completion {
public:
    ValueCompletion(Make m, Convert c) : make_(std::move(m)), convert_(std::move(c)) {}
    PyObject* to_python() override {
        if (!outcome) return set_halcyx_error(internal_error("the operation ended without an outcome"));
        if (!outcome->has_value()) return set_halcyx_error(outcome->error());
        return convert_(std::move(*outcome).value());
    }
    void drop_value() override { outcome.reset(); }
    void fail(std::string text) override {
        if (!outcome) outcome.emplace(halcyx::fail(internal_error(std::move(text))));
    }
    net::awaitable<void> run() override {
        auto work = make_();  // named: a temporary inside co_await is mishandled by GCC 12
        outcome.emplace(co_await std::move(work));
    }
    std::optional<Outcome<T>> outcome;

private:
    Make make_;
    Convert convert_;
};

template <class Make, class Convert>
std::unique_ptr<Completion> completion_for(Make make, Convert convert) {
    using C = ValueCompletion<work_value_t<Make>, Make, Convert>;
    return std::make_unique<C>(std::move(make), std::move(convert));
}

// Starts the completion's work; what differs between calls stays in the completion, so the
// runtime's spawning machinery is compiled once for all of them.
PyObject* start(const Executor& ex, Prepared prepared, std::unique_ptr<Completion> completion);
}  // namespace detail

// Starts `work` on `ex` now and returns the future (new reference) that completes with
// convert(value), a Python object made on the loop's thread, or with HalcyxError. `work` is the
// work (an awaitable) or, better, a function that makes it, called on the worker. `ex` is an
// executor, or a function that gives one: it is called only once the call is sure to go ahead.
template <class ExecutorSource, class Work, class Convert>
PyObject* spawn(const ExecutorSource& source, Work work, Convert convert) {
    auto make = detail::as_maker(std::move(work));
    if constexpr (std::is_invocable_v<const ExecutorSource&>) {
        auto prepared = prepare();
        if (!prepared) return nullptr;  // the work never starts
        auto completion = detail::completion_for(std::move(make), std::move(convert));
        return detail::start(source(), std::move(*prepared), std::move(completion));
    } else {
        if (!usable_here(source)) return failed_future(foreign_connection_text);
        auto prepared = prepare();
        if (!prepared) return nullptr;
        auto completion = detail::completion_for(std::move(make), std::move(convert));
        return detail::start(source, std::move(*prepared), std::move(completion));
    }
}

// A function of the module's method tables with every C++ exception turned into a Python one:
// an allocation failure in the synchronous half raises MemoryError at the call. Not noexcept: a
// daemon thread that the interpreter ends at exit (while it takes the lock back inside a call
// into Python, a logging handler's I/O say) unwinds through here, and must be let go. With
// libc++abi that unwinding is not C++'s exception and only a catch (...) would stop it, which
// libc++abi cannot throw on (its rethrow starts a new search, which drops glibc's unwinding and
// ends in std::terminate): there only std::exception is caught, which everything here derives
// from.
PyObject* raise_from_exception(std::exception_ptr e);
template <auto F>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return F(self, args, kwargs);
    } catch (const std::exception&) {
        return raise_from_exception(std::current_exception());
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_from_exception(std::current_exception());
#endif
    }
}

// Module set-up: caches asyncio's callables.
bool init_bridge();

}  // namespace pyhalcyx
