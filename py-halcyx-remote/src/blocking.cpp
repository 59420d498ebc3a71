// The blocking wait of halcyx_remote.sync: a condition variable that the runtime signals, waited
// on with the interpreter lock released.
#include "blocking.hpp"

#include "begin_work.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "halcyx_object.hpp"
#include "interrupts.hpp"
#include "logging.hpp"
#include "pyref.hpp"

namespace pyhalcyx {

namespace {

using Clock = std::chrono::steady_clock;

PyObject* get_running_loop_or_none = nullptr;  // asyncio._get_running_loop, strong, never released
unsigned long main_thread_ident = 0;

// How long the main thread waits between two looks at pending signals: Ctrl-C must end a
// call well within a tenth of a second.
constexpr auto signal_slice = std::chrono::milliseconds(20);

// Anything longer is as good as forever, and keeps the deadline's arithmetic in range.
constexpr double longest_timeout = 1e9;

// Shared by the caller and the work: the caller may leave (timeout, Ctrl-C) before the work ends.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    // `done`, for a caller that looks without the mutex.
    std::atomic<bool> ready{false};
    std::unique_ptr<Completion> completion;  // handed back when the work ends
};

// Callers looking for their outcomes before they sleep, as the workers look for work: a reply
// over a fast link usually comes within spin_time, and waking a sleeping thread costs far more.
// A budget of their own, so that callers and workers never keep each other from looking.
halcyx::SpinBudget spinning;

// Waits without the interpreter lock until the work is done, the slice ends or the deadline
// passes. True once the work is done.
bool wait_released(Waiter& waiter, std::optional<Clock::time_point> until, bool on_main_thread) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    {
        halcyx::spin_until(spinning, [&] { return waiter.ready.load(std::memory_order_acquire); });
        std::unique_lock lock(waiter.mutex);
        auto finished = [&] { return waiter.done; };
        // Always with a deadline: condition_variable::wait without one needs a newer libstdc++
        // symbol than the rest of the module (it would narrow the wheel's manylinux tag).
        while (!waiter.done_cv.wait_until(lock, until.value_or(Clock::now() + std::chrono::hours(1)), finished)) {
            if (until) break;
        }
        done = waiter.done;
    }
    // Once the interpreter finalizes, a daemon thread that takes the lock back is ended by
    // unwinding its stack: it waits here instead until the process is gone. The main thread is
    // the one that finalizes (a call from a finalizer or an atexit handler): it goes on.
    while (!on_main_thread && interpreter_finalizing_now()) ::pause();
    Py_END_ALLOW_THREADS
    return done;
}

}  // namespace

void forget_main_thread_after_fork() {
    // The child's only thread is its main thread now, whichever thread forked; callers that
    // were looking for outcomes in the parent are not here.
    main_thread_ident = PyThread_get_thread_ident();
    spinning.reset();
}

bool timeout_from_python(PyObject* value, std::optional<double>& out) {
    if (!seconds_from_python(value, "timeout", "timeout must be a number of seconds or None", out)) return false;
    if (out && (!(*out > 0) || !std::isfinite(*out))) {
        out.reset();
        PyErr_SetString(PyExc_ValueError, "timeout must be a positive, finite number of seconds");
        return false;
    }
    return true;
}

bool check_no_running_loop() {
    PyRef loop = PyRef::steal(PyObject_CallObject(get_running_loop_or_none, nullptr));
    if (!loop) return false;
    if (loop.get() == Py_None) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "halcyx_remote.sync would block this thread's running event loop; "
                    "use the asyncio API (await halcyx_remote.connect(...)) here");
    return false;
}

PyObject* detail::block(const Executor& ex, std::unique_ptr<Completion> completion, std::optional<double> timeout) {
    {
        KeptInterrupt kept;
        refresh_log_level(kept);
        flush_log_records(kept);
        if (!kept.raise()) return nullptr;
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(*timeout, longest_timeout)));
    }
    bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident;

    auto cancel = std::make_shared<CancelState>();
    cancel->executor = ex;
    completion->cancel = cancel;
    auto waiter = std::make_shared<Waiter>();
    auto finish = [waiter](std::exception_ptr e, std::unique_ptr<Completion> completion) {
        try {
            // Whatever the work threw becomes its error: the caller always gets a HalcyxError.
            if (e) completion->fail(exception_text(e));
        } catch (...) {
        }
        {
            std::lock_guard lock(waiter->mutex);
            waiter->completion = std::move(completion);
            waiter->done = true;
            waiter->ready.store(true, std::memory_order_release);
        }
        waiter->done_cv.notify_one();
        // If the caller has left, the value (it may own a session) goes with the waiter, here.
    };
    begin_on(ex, std::move(completion), std::move(finish));

    for (;;) {
        std::optional<Clock::time_point> until = deadline;
        if (on_main_thread) {
            auto slice_end = Clock::now() + signal_slice;
            if (!until || slice_end < *until) until = slice_end;
        }
        if (wait_released(*waiter, until, on_main_thread)) break;
        // Ctrl-C (or any exception a signal handler raises) ends the call; the work is cancelled
        // like a cancelled asyncio call: the lock released, a late reply discarded.
        if (on_main_thread && PyErr_CheckSignals() < 0) {
            cancel->cancel();
            return nullptr;
        }
        if (deadline && Clock::now() >= *deadline) {
            std::lock_guard lock(waiter->mutex);
            if (!waiter->done) {
                cancel->cancel();
                char text[80];
                std::snprintf(text, sizeof text, "no outcome within %g seconds", *timeout);
                PyErr_SetString(PyExc_TimeoutError, text);
                return nullptr;
            }
            break;
        }
    }

    std::unique_ptr<Completion> finished;
    {
        std::lock_guard lock(waiter->mutex);
        finished = std::move(waiter->completion);
    }
    // Records the work logged reach Python's loggers before its outcome reaches the caller.
    KeptInterrupt kept;
    flush_log_records(kept);
    PyRef value = PyRef::steal(finished->to_python());
    finished.reset();  // the value may own a session: dropped here, with the lock held
    if (!value) return nullptr;  // the call's own error stays; a kept interrupt is reported
    if (!kept.raise()) return nullptr;
    return value.release();
}

bool init_blocking() {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    get_running_loop_or_none = PyObject_GetAttrString(asyncio.get(), "_get_running_loop");
    if (!get_running_loop_or_none) return false;
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    PyRef main_thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread) return false;
    PyRef ident = PyRef::steal(PyObject_GetAttrString(main_thread.get(), "ident"));
    if (!ident) return false;
    main_thread_ident = PyLong_AsUnsignedLong(ident.get());
    return !PyErr_Occurred();
}

}  // namespace pyhalcyx
