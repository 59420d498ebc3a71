// Blocking calls for halcyx_remote.sync: the work runs on the runtime exactly as an asyncio
// call's does, while the calling thread waits with the interpreter lock released. The runtime
// wakes it through a condition variable and never takes the interpreter lock.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "bridge.hpp"

namespace pyhalcyx {

// A call's `timeout` argument: None (wait as long as it takes) or seconds, positive and finite.
// False with ValueError or TypeError set.
bool timeout_from_python(PyObject* value, std::optional<double>& out);

// The error of a call on a connection inherited through fork.
inline halcyx::HalcyxError foreign_connection_error() {
    return halcyx::HalcyxError::generic(foreign_connection_text, halcyx::HalcyxError::Kind::SessionLost);
}

// Module set-up: caches what the blocking calls look up.
bool init_blocking();

// RuntimeError if the calling thread runs an event loop (a blocking call would stall it).
bool check_no_running_loop();


namespace detail {
// Runs the completion's work on `ex` and waits for it; Ctrl-C, another exception from a signal
// handler, or the timeout cancel the work as a cancelled asyncio call is cancelled. The result is
// made from the completion on the calling thread (new reference, or null with an error set).
PyObject* block(const Executor& ex, std::unique_ptr<Completion> completion, std::optional<double> timeout);
}  // namespace detail

// The blocking counterpart of spawn: the same work and conversion, and the value itself
// (new reference) instead of a future.
template <class ExecutorSource, class Work, class Convert>
PyObject* block_on(const ExecutorSource& source, Work work, Convert convert, std::optional<double> timeout) {
    if (!check_no_running_loop()) return nullptr;
    auto completion = detail::completion_for(detail::as_maker(std::move(work)), std::move(convert));
    if constexpr (std::is_invocable_v<const ExecutorSource&>) {
        return detail::block(source(), std::move(completion), timeout);
    } else {
        if (!usable_here(source)) return set_halcyx_error(foreign_connection_error());
        return detail::block(source, std::move(completion), timeout);
    }
}

// How a method hands its work over: an asyncio future, or the outcome after a blocking wait.
struct Asynchronous {
    static constexpr bool blocking = false;
    template <class ExecutorSource, class Work, class Convert>
    static PyObject* run(const ExecutorSource& source, Work work, Convert convert, std::optional<double>) {
        return spawn(source, std::move(work), std::move(convert));
    }
};

struct Blocking {
    static constexpr bool blocking = true;
    template <class ExecutorSource, class Work, class Convert>
    static PyObject* run(const ExecutorSource& source, Work work, Convert convert, std::optional<double> timeout) {
        return block_on(source, std::move(work), std::move(convert), timeout);
    }
};

// A blocking method of the module's tables, with every C++ exception turned into a Python one.
// Not noexcept: a thread that the interpreter ends while it takes the interpreter lock back
// during finalization unwinds through here.
template <auto F>
PyObject* guarded_blocking(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return F(self, args, kwargs);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it go
#endif
    } catch (...) {
#if !defined(__GLIBCXX__)
        // libc++abi has no name for a thread's forced unwinding: it is the exception that is not
        // C++'s. The thread is being ended: let it go.
        if (!abi::__cxa_current_exception_type()) throw;
#endif
        return raise_from_exception(std::current_exception());
    }
}

}  // namespace pyhalcyx
