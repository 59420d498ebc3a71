// The hand-off: per-loop completion queues, the outcomes that reach no loop, and the synchronous
// half's future set-up. Which loops there are is the loop registry's business.
#include "bridge.hpp"

#include <boost/asio/post.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "begin_work.hpp"
#include "blocking.hpp"
#include "interrupts.hpp"
#include "logging.hpp"
#include "loop_registry.hpp"

namespace pyhalcyx {

const char* const foreign_connection_text =
    "this connection belongs to the process that opened it and cannot be used after fork()";

namespace {

PyObject* get_running_loop = nullptr;   // asyncio.get_running_loop
PyObject* str_create_future = nullptr;
PyObject* str_add_done_callback = nullptr;
PyObject* str_remove_done_callback = nullptr;
PyObject* str_cancelled = nullptr;  // shared with the loop registry
PyObject* str_set_result = nullptr;
PyObject* str_set_exception = nullptr;

std::atomic<bool> finalizing{false};

// Two questions about the interpreter's state that the stable ABI has no call for, asked of the
// interpreter's own exported functions, looked up once at set-up (every CPython from 3.9 on
// exports them). Null if not found: then the lock counts as held and finalizing as not begun,
// which is how the module behaved before it asked.
using StateQuery = int (*)();
StateQuery holds_lock_query = nullptr;   // PyGILState_Check
StateQuery finalizing_query = nullptr;   // Py_IsFinalizing (3.13 on), _Py_IsFinalizing before


// Completions whose loop has closed or gone. They hold their futures (and so the closed loops)
// until a loop's drain settles them; their values are dropped at once.
struct Orphans {
    std::mutex mutex;
    std::vector<std::unique_ptr<Completion>> items;
    std::atomic<bool> any{false};
};
Orphans* orphans = new Orphans();

void add_orphans(std::vector<std::unique_ptr<Completion>> items) {
    if (items.empty()) return;
    for (auto& c : items) c->drop_value();  // the value may own a session: it ends now
    {
        std::lock_guard lock(orphans->mutex);
        for (auto& c : items) orphans->items.push_back(std::move(c));
        orphans->any.store(true, std::memory_order_release);
    }
    // A running loop settles them; the report then points at no unrelated call of the program.
    wake_all_loops();
}

PyObject* mark_finalizing(PyObject*, PyObject*) {
    finalizing.store(true);
    Py_RETURN_NONE;
}
PyMethodDef finalizing_def = {"_halcyx_finalizing", mark_finalizing, METH_NOARGS, nullptr};

// With the interpreter lock: drops the completion (its value may own a session), then its
// references to Python objects.
void release(std::unique_ptr<Completion> c) {
    PyObject* future = c->future;
    PyObject* callback = c->done_callback;
    c.reset();
    Py_XDECREF(callback);
    Py_XDECREF(future);
}

// With the interpreter lock: outcomes whose loop has closed. A cancelled future waits for
// nothing: its outcome is dropped without a word; any other is reported as undeliverable (also
// when its work was cancelled because the loop closed: the caller never got an answer).
void settle_orphans(KeptInterrupt& kept) {
    if (!orphans->any.load(std::memory_order_acquire) || interpreter_finalizing()) return;
    std::vector<std::unique_ptr<Completion>> items;
    {
        std::lock_guard lock(orphans->mutex);
        items.swap(orphans->items);
        orphans->any.store(false, std::memory_order_relaxed);
    }
    for (auto& c : items) {
        PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(c->future, str_cancelled, nullptr));
        if (!cancelled) kept.clear();
        if (cancelled.get() != Py_True) {
            PyErr_SetString(PyExc_RuntimeError,
                            "halcyx_remote: the event loop closed before the outcome could be delivered");
            kept.handle(c->future);
        }
        release(std::move(c));
    }
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
    // The parent's workers do not exist here: its queues, loops and undelivered outcomes are
    // left alone for good (their locks may have been held by a thread that is gone).
    forget_loops_after_fork();
    orphans = new Orphans();
    reset_logging_after_fork();
    forget_main_thread_after_fork();
    Py_RETURN_NONE;
}
PyMethodDef after_fork_def = {"_halcyx_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_finalizing() { return finalizing.load(std::memory_order_acquire); }

bool interpreter_finalizing_now() { return finalizing_query && finalizing_query() != 0; }

bool may_release_objects() {
    // Only once the atexit hook has run can the interpreter end a thread inside a call.
    if (!finalizing.load(std::memory_order_acquire)) return true;
    return !holds_lock_query || holds_lock_query() != 0;
}

void CancelState::cancel() {
    // Signals are not thread-safe: emit on the work's own executor.
    net::post(*executor, [self = shared_from_this()] { self->signal.emit(net::cancellation_type::terminal); });
}

LoopQueue::~LoopQueue() {
    // Runs on any thread: no Python here. Undelivered futures are left alone.
    for (auto& c : items_) c.release();
    while (running_) unlist(*running_);
    // The descriptor is closed only here: a runtime thread that pushed may still write to it.
    if (event_fd >= 0) ::close(event_fd);
}

void LoopQueue::cancel(PyObject* future) {
    std::shared_ptr<CancelState> found;
    {
        std::lock_guard lock(mutex_);
        for (CancelState* c = running_; c; c = c->next) {
            if (c->future == future) {
                found = c->listed;
                break;
            }
        }
    }
    if (found) found->cancel();
}

void LoopQueue::started(const std::shared_ptr<CancelState>& cancel) {
    std::lock_guard lock(mutex_);
    cancel->listed = cancel;
    cancel->prev = nullptr;
    cancel->next = running_;
    if (running_) running_->prev = cancel.get();
    running_ = cancel.get();
}

// With the mutex held.
void LoopQueue::unlist(CancelState& c) {
    if (!c.listed) return;
    if (c.prev) c.prev->next = c.next;
    else running_ = c.next;
    if (c.next) c.next->prev = c.prev;
    c.prev = c.next = nullptr;
    c.listed.reset();  // last of all: it may have been the last reference
}

namespace {

// The loops a worker's thread owes a signal once it has run the handlers that were ready.
thread_local std::vector<std::shared_ptr<LoopQueue>> held_signals;

void give_held_signals() {
    for (auto& q : held_signals) q->signal();
    held_signals.clear();
}

}  // namespace

void LoopQueue::push(std::unique_ptr<Completion> completion) {
    bool need = false;
    {
        std::lock_guard lock(mutex_);
        if (completion->cancel) unlist(*completion->cancel);
        if (!retired_) {
            items_.push_back(std::move(completion));
            need = !std::exchange(signalled_, true);
        }
    }
    if (completion) {
        // Nobody drains this queue any more.
        std::vector<std::unique_ptr<Completion>> items;
        items.push_back(std::move(completion));
        add_orphans(std::move(items));
        return;
    }
    if (!need) return;
    // On a worker, the loop is woken once the worker has run the handlers that were ready with
    // this one: what one batch finishes then costs the loop one wake-up, not one each. A worker
    // that cannot note it (out of memory) wakes the loop now.
    if (halcyx::on_worker_thread()) {
        try {
            held_signals.push_back(shared_from_this());
            return;
        } catch (...) {
        }
    }
    signal();
}

void LoopQueue::wake() {
    bool need;
    {
        std::lock_guard lock(mutex_);
        need = !retired_ && !std::exchange(signalled_, true);
    }
    if (need) signal();
}

void LoopQueue::signal() {
    std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(event_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void LoopQueue::retire() {
    std::vector<std::unique_ptr<Completion>> items;
    std::vector<std::shared_ptr<CancelState>> running;
    {
        std::lock_guard lock(mutex_);
        retired_ = true;
        items.swap(items_);
        for (CancelState* c = running_; c; c = c->next) running.push_back(c->listed);
        for (auto& c : running) unlist(*c);
    }
    // The loop's unfinished calls are cancelled as if their futures had been: the connection's
    // lock is released, a place in its queue given up, a late reply discarded.
    for (auto& r : running) r->cancel();
    add_orphans(std::move(items));
}

bool LoopQueue::drain() {
    if (generation != process_generation()) return true;  // a parent's loop, in a forked child
    std::uint64_t count;
    (void)!::read(event_fd, &count, sizeof count);
    std::vector<std::unique_ptr<Completion>> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
        signalled_ = false;
    }
    KeptInterrupt kept;
    flush_log_records(kept);
    settle_orphans(kept);
    for (auto& c : items) {
        PyObject* future = c->future;
        // Taking the cancellation callback off the future also tells whether it is still pending:
        // a future that is done (cancelled) has already handed its callbacks to the loop, so
        // nothing is removed and its outcome is dropped.
        PyRef removed = PyRef::steal(
            PyObject_CallMethodObjArgs(future, str_remove_done_callback, c->done_callback, nullptr));
        long count = removed ? PyLong_AsLong(removed.get()) : -1;
        if (count < 0) {
            kept.handle(future);
        } else if (count > 0) {
            PyRef value = PyRef::steal(c->to_python());
            PyRef done;
            if (value) {
                done = PyRef::steal(PyObject_CallMethodObjArgs(future, str_set_result, value.get(), nullptr));
            } else if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                kept.handle(future);  // an interrupt while the value was made: the future stays pending
                done = PyRef::borrow(Py_None);
            } else {
                PyObject *type, *exc, *tb;
                PyErr_Fetch(&type, &exc, &tb);
                PyErr_NormalizeException(&type, &exc, &tb);
                if (tb) PyException_SetTraceback(exc, tb);
                PyRef owned_type = PyRef::steal(type), owned_exc = PyRef::steal(exc), owned_tb = PyRef::steal(tb);
                done = PyRef::steal(PyObject_CallMethodObjArgs(future, str_set_exception, exc, nullptr));
            }
            if (!done) kept.handle(future);
        }
        release(std::move(c));  // the value may own a session: dropped here, with the lock held
    }
    return kept.raise();
}

std::string exception_text(std::exception_ptr e) {
    if (!e) return "the operation ended without an outcome";
    return halcyx::exception_text(e, "the operation failed with an unknown error");
}

PyObject* raise_from_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& x) {
        return set_halcyx_error(internal_error(x.what()));
    } catch (...) {
    }
    return set_halcyx_error(internal_error("the operation failed with an unknown error"));
}

PyObject* detail::start(const Executor& ex, Prepared prepared, std::unique_ptr<Completion> completion) {
    prepared.cancel->executor = ex;
    completion->cancel = prepared.cancel;
    completion->future = PyRef::borrow(prepared.future.get()).release();
    completion->done_callback = prepared.done_callback.release();
    auto finish = [queue = prepared.queue](std::exception_ptr e, std::unique_ptr<Completion> c) {
        try {
            // Whatever the work threw becomes its error: the caller always gets a HalcyxError.
            if (e) c->fail(exception_text(e));
            queue->push(std::move(c));
        } catch (...) {
            // Out of memory even for that: the future stays pending (its Python references are
            // left alone on this thread), but the worker lives on.
        }
    };
    // Nothing below may fail once the queue counts the work as started.
    prepared.queue->started(prepared.cancel);
    begin_on(ex, std::move(completion), std::move(finish));
    return prepared.future.release();
}

bool usable_here(const Executor& ex) { return halcyx::runtime_owns(ex); }

PyObject* failed_future(const std::string& text) {
    PyRef loop = PyRef::steal(PyObject_CallObject(get_running_loop, nullptr));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), str_create_future, nullptr));
    if (!future) return nullptr;
    set_halcyx_error(halcyx::HalcyxError::generic(text, halcyx::HalcyxError::Kind::SessionLost));
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    PyRef owned_type = PyRef::steal(type), owned_exc = PyRef::steal(exc), owned_tb = PyRef::steal(tb);
    if (!exc) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future.get(), str_set_exception, exc, nullptr));
    if (!done) return nullptr;
    return future.release();
}

std::optional<Prepared> prepare() {
    KeptInterrupt kept;
    refresh_log_level(kept);
    flush_log_records(kept);
    if (!kept.raise()) return std::nullopt;
    PyRef loop = PyRef::steal(PyObject_CallObject(get_running_loop, nullptr));
    if (!loop) return std::nullopt;
    auto found = loop_use(loop.get());
    if (!found) return std::nullopt;
    auto [queue, callback] = std::move(*found);
    // Reports of calls whose loops closed come from a drain, never from inside this call.
    if (orphans->any.load(std::memory_order_acquire)) queue->wake();
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), str_create_future, nullptr));
    if (!future) return std::nullopt;
    auto cancel = std::make_shared<CancelState>();
    cancel->future = future.get();
    PyRef added = PyRef::steal(PyObject_CallMethodObjArgs(future.get(), str_add_done_callback, callback.get(), nullptr));
    if (!added) return std::nullopt;
    return Prepared{std::move(queue), std::move(future), std::move(callback), std::move(cancel)};
}

bool init_bridge() {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!get_running_loop) return false;
    struct {
        PyObject** slot;
        const char* text;
    } names[] = {{&str_create_future, "create_future"}, {&str_add_done_callback, "add_done_callback"},
                 {&str_remove_done_callback, "remove_done_callback"},
                 {&str_cancelled, "cancelled"},         {&str_set_result, "set_result"},
                 {&str_set_exception, "set_exception"}};
    for (auto& n : names) {
        *n.slot = PyUnicode_InternFromString(n.text);
        if (!*n.slot) return false;
    }
    if (!init_loop_registry(str_cancelled)) return false;
    halcyx::set_batch_end_hook(give_held_signals);
    holds_lock_query = reinterpret_cast<StateQuery>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    finalizing_query = reinterpret_cast<StateQuery>(dlsym(RTLD_DEFAULT, "Py_IsFinalizing"));
    if (!finalizing_query) finalizing_query = reinterpret_cast<StateQuery>(dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
    // Runtime threads must not reach for the interpreter once it starts to finalize.
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef hook = PyRef::steal(PyCFunction_New(&finalizing_def, nullptr));
    if (!hook) return false;
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return false;
    // A forked child starts afresh (its runtime is made anew on first use, see runtime_spawner).
    PyRef os = PyRef::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    PyRef child_hook = PyRef::steal(PyCFunction_New(&after_fork_def, nullptr));
    if (!child_hook) return false;
    PyRef register_at_fork = PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    if (!register_at_fork) return false;
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "after_in_child", child_hook.get()));
    if (!no_args || !kwargs) return false;
    PyRef done = PyRef::steal(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get()));
    return static_cast<bool>(done);
}

}  // namespace pyhalcyx
