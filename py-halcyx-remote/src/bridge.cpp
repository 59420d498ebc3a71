// Per-loop completion queues, their wake-ups, and the synchronous half's future set-up.
#include "bridge.hpp"

#include <boost/asio/post.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "bridge_wake.hpp"
#include "logging.hpp"

namespace pyhalcyx {

namespace {

PyObject* get_running_loop = nullptr;   // asyncio.get_running_loop
PyObject* str_create_future = nullptr;
PyObject* str_add_done_callback = nullptr;
PyObject* str_remove_done_callback = nullptr;
PyObject* str_cancelled = nullptr;
PyObject* str_set_result = nullptr;
PyObject* str_set_exception = nullptr;
PyObject* str_add_reader = nullptr;
PyObject* str_is_closed = nullptr;
PyObject* str_call_soon_threadsafe = nullptr;

std::atomic<bool> finalizing{false};

// Queues by loop, touched only with the interpreter lock. Never destroyed: runtime threads
// may still hold queues while the process exits.
struct Entry {
    PyObject* loop;  // strong
    std::shared_ptr<LoopQueue> queue;
};
std::vector<Entry>& registry() {
    static auto* r = new std::vector<Entry>();
    return *r;
}

// Every live queue, for log wake-ups from runtime threads.
struct Wakeable {
    std::mutex mutex;
    std::vector<std::weak_ptr<LoopQueue>> queues;
};
Wakeable& wakeable() {
    static auto* w = new Wakeable();
    return *w;
}

// The drain callback given to the loop: self is a capsule holding a shared_ptr<LoopQueue>.
constexpr const char* queue_capsule = "halcyx_remote.loop_queue";

PyObject* drain_callback(PyObject* self, PyObject*) {
    auto* queue = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(self, queue_capsule));
    if (!queue) return nullptr;
    (*queue)->drain();
    Py_RETURN_NONE;
}
PyMethodDef drain_def = {"_halcyx_drain", drain_callback, METH_NOARGS, nullptr};

void delete_queue_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, queue_capsule));
}

// The done-callback: self is a capsule holding a shared_ptr<CancelState>.
constexpr const char* cancel_capsule = "halcyx_remote.cancel";

PyObject* cancel_callback(PyObject* self, PyObject* future) {
    auto* cancel = static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(self, cancel_capsule));
    if (!cancel) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, str_cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
        // Signals are not thread-safe: emit on the work's own executor.
        auto state = *cancel;
        net::post(state->executor, [state] { state->signal.emit(net::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
}
PyMethodDef cancel_def = {"_halcyx_cancel", cancel_callback, METH_O, nullptr};

void delete_cancel_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(capsule, cancel_capsule));
}

PyObject* mark_finalizing(PyObject*, PyObject*) {
    finalizing.store(true);
    Py_RETURN_NONE;
}
PyMethodDef finalizing_def = {"_halcyx_finalizing", mark_finalizing, METH_NOARGS, nullptr};

// Completions of work that ended after its loop had closed and left the registry. They hold
// their futures (and so the closed loops) until a thread with the interpreter lock settles them.
struct Orphans {
    std::mutex mutex;
    std::vector<std::unique_ptr<Completion>> items;
    std::atomic<bool> any{false};
};
Orphans& orphans() {
    static auto* o = new Orphans();  // never destroyed: runtime threads may push during exit
    return *o;
}

// With the interpreter lock: drops the completion (its value may own a session), then its
// references to Python objects.
void release(std::unique_ptr<Completion> c) {
    PyObject* future = c->future;
    PyObject* callback = c->done_callback;
    c.reset();
    Py_XDECREF(callback);
    Py_DECREF(future);
}

// With the interpreter lock: outcomes whose loop has closed. A cancelled future waits for
// nothing: its outcome is dropped without a word, as the drain would have done; any other is
// reported as undeliverable.
void settle_undeliverable(std::vector<std::unique_ptr<Completion>>& items) {
    for (auto& c : items) {
        PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(c->future, str_cancelled, nullptr));
        if (!cancelled) PyErr_Clear();
        if (cancelled.get() != Py_True) {
            PyErr_SetString(PyExc_RuntimeError,
                            "halcyx_remote: the event loop closed before the outcome could be delivered");
            PyErr_WriteUnraisable(c->future);
        }
        release(std::move(c));
    }
}

// With the interpreter lock: settles the orphans, unless the interpreter is going away.
void settle_orphans() {
    auto& o = orphans();
    if (!o.any.load(std::memory_order_acquire) || interpreter_finalizing()) return;
    std::vector<std::unique_ptr<Completion>> items;
    {
        std::lock_guard lock(o.mutex);
        items.swap(o.items);
        o.any.store(false, std::memory_order_relaxed);
    }
    settle_undeliverable(items);
}

// Drops queues of loops that have closed; what they still hold can no longer be delivered.
void prune_closed_loops() {
    auto& r = registry();
    for (std::size_t i = 0; i < r.size();) {
        PyRef closed = PyRef::steal(PyObject_CallMethodObjArgs(r[i].loop, str_is_closed, nullptr));
        if (!closed) {
            PyErr_Clear();
            ++i;
            continue;
        }
        if (closed.get() != Py_True) {
            ++i;
            continue;
        }
        r[i].queue->detach();
        r[i].queue->abandon();
        r[i].queue->loop = nullptr;
        Py_CLEAR(r[i].queue->drain_callable);
        Py_DECREF(r[i].loop);
        r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
    auto& r = registry();
    static std::size_t last = 0;
    if (last < r.size() && r[last].loop == loop) return r[last].queue;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i].loop == loop) {
            last = i;
            return r[i].queue;
        }
    }
    prune_closed_loops();

    auto queue = std::make_shared<LoopQueue>();
    queue->loop = loop;
    queue->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->event_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue), queue_capsule, delete_queue_capsule));
    if (!capsule) return nullptr;
    PyRef callable = PyRef::steal(PyCFunction_New(&drain_def, capsule.get()));
    if (!callable) return nullptr;
    PyRef fd = PyRef::steal(PyLong_FromLong(queue->event_fd));
    if (!fd) return nullptr;
    PyRef added = PyRef::steal(PyObject_CallMethodObjArgs(loop, str_add_reader, fd.get(), callable.get(), nullptr));
    if (!added) {
        // Loops that cannot watch a descriptor are woken with call_soon_threadsafe instead.
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
        queue->threadsafe_call = true;
    }
    queue->drain_callable = callable.release();
    Py_INCREF(loop);
    r.push_back(Entry{loop, queue});
    last = r.size() - 1;
    {
        auto& w = wakeable();
        std::lock_guard lock(w.mutex);
        std::erase_if(w.queues, [](const auto& q) { return q.expired(); });
        w.queues.push_back(queue);
    }
    return queue;
}

}  // namespace

bool interpreter_finalizing() { return finalizing.load(std::memory_order_acquire); }

void wake_all_loops() {
    std::vector<std::shared_ptr<LoopQueue>> queues;
    {
        auto& w = wakeable();
        std::lock_guard lock(w.mutex);
        for (auto& q : w.queues) {
            if (auto s = q.lock()) queues.push_back(std::move(s));
        }
    }
    for (auto& q : queues) q->wake();
}

LoopQueue::~LoopQueue() {
    // Runs on any thread: no Python here. Undelivered futures are left alone.
    for (auto& c : items_) c.release();
    if (event_fd >= 0) ::close(event_fd);
}

void LoopQueue::push(std::unique_ptr<Completion> completion) {
    bool need;
    {
        std::lock_guard lock(mutex_);
        if (detached_) {
            // Nobody drains this queue any more; left here, the completion (with its future and
            // the closed loop) would never be released.
            auto& o = orphans();
            std::lock_guard orphans_lock(o.mutex);
            o.items.push_back(std::move(completion));
            o.any.store(true, std::memory_order_release);
            return;
        }
        items_.push_back(std::move(completion));
        need = !std::exchange(signalled_, true);
    }
    if (need) signal();
}

void LoopQueue::wake() {
    bool need;
    {
        std::lock_guard lock(mutex_);
        need = !std::exchange(signalled_, true);
    }
    if (need) signal();
}

void LoopQueue::signal() {
    if (!threadsafe_call) {
        std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(event_fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        return;
    }
    // Fallback for loops without add_reader: this needs the interpreter lock, which must not
    // be taken once the interpreter is finalizing.
    if (interpreter_finalizing()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    if (loop && drain_callable) {
        PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(loop, str_call_soon_threadsafe, drain_callable, nullptr));
        if (!r) PyErr_WriteUnraisable(loop);
    }
    PyGILState_Release(gil);
}

void LoopQueue::drain() {
    if (!threadsafe_call) {
        std::uint64_t count;
        (void)!::read(event_fd, &count, sizeof count);
    }
    std::vector<std::unique_ptr<Completion>> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
        signalled_ = false;
    }
    flush_log_records();
    settle_orphans();
    for (auto& c : items) {
        PyObject* future = c->future;
        // Taking the cancellation callback off the future also tells whether it is still pending:
        // a future that is done (cancelled) has already handed its callbacks to the loop, so
        // nothing is removed and its outcome is dropped.
        PyRef removed = PyRef::steal(
            PyObject_CallMethodObjArgs(future, str_remove_done_callback, c->done_callback, nullptr));
        long count = removed ? PyLong_AsLong(removed.get()) : -1;
        if (count < 0) {
            PyErr_WriteUnraisable(future);
        } else if (count > 0) {
            PyRef value = PyRef::steal(c->to_python());
            PyRef done;
            if (value) {
                done = PyRef::steal(PyObject_CallMethodObjArgs(future, str_set_result, value.get(), nullptr));
            } else {
                PyObject *type, *exc, *tb;
                PyErr_Fetch(&type, &exc, &tb);
                PyErr_NormalizeException(&type, &exc, &tb);
                if (tb) PyException_SetTraceback(exc, tb);
                PyRef owned_type = PyRef::steal(type), owned_exc = PyRef::steal(exc), owned_tb = PyRef::steal(tb);
                done = PyRef::steal(PyObject_CallMethodObjArgs(future, str_set_exception, exc, nullptr));
            }
            if (!done) PyErr_WriteUnraisable(future);
        }
        release(std::move(c));  // the value may own a session: dropped here, with the lock held
    }
}

void LoopQueue::abandon() {
    std::vector<std::unique_ptr<Completion>> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
    }
    settle_undeliverable(items);
}

void LoopQueue::detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
}

std::optional<Prepared> prepare(const Executor& ex) {
    refresh_log_level();
    flush_log_records();
    settle_orphans();
    PyRef loop = PyRef::steal(PyObject_CallObject(get_running_loop, nullptr));
    if (!loop) return std::nullopt;
    auto queue = queue_for(loop.get());
    if (!queue) return std::nullopt;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), str_create_future, nullptr));
    if (!future) return std::nullopt;
    auto cancel = std::make_shared<CancelState>(ex);
    PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<CancelState>(cancel), cancel_capsule, delete_cancel_capsule));
    if (!capsule) return std::nullopt;
    PyRef callback = PyRef::steal(PyCFunction_New(&cancel_def, capsule.get()));
    if (!callback) return std::nullopt;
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
                 {&str_set_exception, "set_exception"}, {&str_add_reader, "add_reader"},
                 {&str_is_closed, "is_closed"},         {&str_call_soon_threadsafe, "call_soon_threadsafe"}};
    for (auto& n : names) {
        *n.slot = PyUnicode_InternFromString(n.text);
        if (!*n.slot) return false;
    }
    // Runtime threads must not reach for the interpreter once it starts to finalize.
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef hook = PyRef::steal(PyCFunction_New(&finalizing_def, nullptr));
    if (!hook) return false;
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(registered);
}

}  // namespace pyhalcyx
