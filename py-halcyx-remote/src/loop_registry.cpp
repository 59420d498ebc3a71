// The loop registry: which event loops have calls of the module, each with its completion queue,
// the reader through which the queue wakes the loop, and the done-callback its futures share.
#include "loop_registry.hpp"

#include <sys/eventfd.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "bridge.hpp"

namespace pyhalcyx {

namespace {

PyObject* str_add_reader = nullptr;
PyObject* str_cancelled = nullptr;

// Bumped in the child of a fork (with the interpreter lock): what the parent's runtime was
// doing does not go on here.
unsigned generation = 0;

// Queues by loop address, touched only with the interpreter lock, and never while an iterator
// or a reference into the table is held across a call into Python (which may hand the lock to
// a thread that changes the table). A loop is held through a weak reference, so a loop the
// program dropped can be collected; what keeps it alive while a call is under way is the
// call's future. Never destroyed: runtime threads may still hold queues while the process exits.
struct Entry {
    PyObject* ref = nullptr;  // strong: a weak reference to the loop, or the loop itself if it has none
    bool weak = false;
    std::shared_ptr<LoopQueue> queue;
    PyObject* cancel_callback = nullptr;  // strong: the done-callback of every future of the loop
};
using Registry = std::unordered_map<PyObject*, Entry>;
Registry* registry = new Registry();

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// A new reference to the entry's loop, or null if it is gone.
PyObject* loop_of(const Entry& e) {
    if (!e.weak) return new_ref(e.ref);
    PyObject* loop = PyWeakref_GetObject(e.ref);  // borrowed
    if (!loop || loop == Py_None) {
        PyErr_Clear();
        return nullptr;
    }
    return new_ref(loop);
}

// Every live queue, for wake-ups from runtime threads.
struct Wakeable {
    std::mutex mutex;
    std::vector<std::weak_ptr<LoopQueue>> queues;
};
Wakeable* wakeable = new Wakeable();

// The drain callback given to the loop: self is a capsule holding a shared_ptr<LoopQueue>.
constexpr const char* queue_capsule = "halcyx_remote.loop_queue";

PyObject* drain_callback(PyObject* self, PyObject*) {
    auto* queue = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(self, queue_capsule));
    if (!queue) return nullptr;
    auto keep = *queue;  // the drain may forget the loop's entry
    if (!keep->drain()) return nullptr;
    Py_RETURN_NONE;
}
PyMethodDef drain_def = {"_halcyx_drain", drain_callback, METH_NOARGS, nullptr};

void forget(PyObject* key, const std::shared_ptr<LoopQueue>& queue);

// The loop let go of its reader, which it does when it closes (its selector goes) or is
// collected: its calls are cancelled and their outcomes dropped now, not at some later call.
void delete_queue_capsule(PyObject* capsule) {
    auto* held = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, queue_capsule));
    if (!held) return;
    std::shared_ptr<LoopQueue> queue = std::move(*held);
    delete held;
    if (queue->generation == generation && !interpreter_finalizing()) forget(queue->loop_key, queue);
}

// The done-callback of every future of a loop, one per loop: self is a capsule holding a
// shared_ptr<LoopQueue> (not the reader's capsule, whose end tells that the loop let go). It is
// taken off a future before its outcome is set, so it runs only when the future was cancelled
// (or completed by someone else), and then finds the call among the loop's running ones.
constexpr const char* cancel_capsule = "halcyx_remote.cancel";

PyObject* cancel_callback(PyObject* self, PyObject* future) {
    auto* queue = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(self, cancel_capsule));
    if (!queue) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, str_cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) (*queue)->cancel(future);
    Py_RETURN_NONE;
}
PyMethodDef cancel_def = {"_halcyx_cancel", cancel_callback, METH_O, nullptr};

void delete_cancel_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, cancel_capsule));
}

// Forgets the loop at `key` if its entry still holds `queue`, then retires the queue.
void forget(PyObject* key, const std::shared_ptr<LoopQueue>& queue) {
    auto it = registry->find(key);
    if (it == registry->end() || it->second.queue != queue) return;
    Entry entry = std::move(it->second);
    registry->erase(it);
    // The table is consistent again before any Python code runs.
    queue->retire();
    Py_DECREF(entry.ref);
    Py_XDECREF(entry.cancel_callback);
}

}  // namespace

std::optional<LoopUse> loop_use(PyObject* loop) {
    if (auto it = registry->find(loop); it != registry->end()) {
        PyRef known = PyRef::steal(loop_of(it->second));
        if (known.get() == loop) return LoopUse{it->second.queue, PyRef::borrow(it->second.cancel_callback)};
        forget(loop, std::shared_ptr<LoopQueue>(it->second.queue));  // a loop gone, its address reused
    }

    auto queue = std::make_shared<LoopQueue>();
    queue->generation = generation;
    queue->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->event_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return std::nullopt;
    }
    PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue), queue_capsule, delete_queue_capsule));
    if (!capsule) return std::nullopt;
    PyRef callable = PyRef::steal(PyCFunction_New(&drain_def, capsule.get()));
    if (!callable) return std::nullopt;
    PyRef cancel_holder = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue), cancel_capsule, delete_cancel_capsule));
    if (!cancel_holder) return std::nullopt;
    PyRef cancel_callable = PyRef::steal(PyCFunction_New(&cancel_def, cancel_holder.get()));
    if (!cancel_callable) return std::nullopt;
    PyRef fd = PyRef::steal(PyLong_FromLong(queue->event_fd));
    if (!fd) return std::nullopt;
    Entry entry;
    // Held weakly, for telling a loop from a later one at its address; what tells that a loop
    // closed or went is its letting go of the reader (the capsule's destructor).
    entry.ref = PyWeakref_NewRef(loop, nullptr);  // new reference
    entry.weak = entry.ref != nullptr;
    if (!entry.ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
        PyErr_Clear();  // a loop without weak references is held for as long as it is open
        entry.ref = new_ref(loop);
    }
    queue->loop_key = loop;
    entry.queue = queue;
    PyRef use_callback = PyRef::borrow(cancel_callable.get());
    entry.cancel_callback = cancel_callable.release();
    registry->emplace(loop, std::move(entry));

    PyRef added = PyRef::steal(PyObject_CallMethodObjArgs(loop, str_add_reader, fd.get(), callable.get(), nullptr));
    if (!added) {
        // Waking such a loop would need the interpreter lock on a runtime thread.
        bool unsupported = PyErr_ExceptionMatches(PyExc_NotImplementedError) || PyErr_ExceptionMatches(PyExc_AttributeError);
        if (unsupported) {
            PyErr_SetString(PyExc_RuntimeError,
                            "halcyx_remote needs an event loop that can watch a file descriptor (loop.add_reader)");
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        forget(loop, queue);
        PyErr_Restore(type, value, tb);
        return std::nullopt;
    }
    {
        std::lock_guard lock(wakeable->mutex);
        std::erase_if(wakeable->queues, [](const auto& q) { return q.expired(); });
        wakeable->queues.push_back(queue);
    }
    return LoopUse{std::move(queue), std::move(use_callback)};
}

void wake_all_loops() {
    std::vector<std::shared_ptr<LoopQueue>> queues;
    {
        std::lock_guard lock(wakeable->mutex);
        for (auto& q : wakeable->queues) {
            if (auto s = q.lock()) queues.push_back(std::move(s));
        }
    }
    for (auto& q : queues) q->wake();
}

unsigned process_generation() { return generation; }

void forget_loops_after_fork() {
    ++generation;
    registry = new Registry();
    wakeable = new Wakeable();
}

bool init_loop_registry(PyObject* cancelled_name) {
    str_cancelled = cancelled_name;
    str_add_reader = PyUnicode_InternFromString("add_reader");
    return str_add_reader != nullptr;
}

}  // namespace pyhalcyx
