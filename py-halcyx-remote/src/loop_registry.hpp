// The loop registry: the event loops that have calls of the module. Each loop gets, on its first
// call, a completion queue whose eventfd it watches (loop.add_reader) and one done-callback that
// all its futures share. A loop is forgotten, and its unfinished calls cancelled, once it lets go
// of that reader: when it closes or is collected. Touched with the interpreter lock only.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "pyref.hpp"

namespace pyhalcyx {

class LoopQueue;

// What a call needs of its loop: the queue and the futures' done-callback (new reference).
struct LoopUse {
    std::shared_ptr<LoopQueue> queue;
    PyRef cancel_callback;
};

// The running loop's, made on its first call. Null with a Python error set (also for a loop that
// cannot watch a descriptor).
std::optional<LoopUse> loop_use(PyObject* loop);

// Any thread: wakes every loop, so that queued log records and undeliverable outcomes are dealt
// with.
void wake_all_loops();

// The process's fork generation: a queue made in a parent is left alone in the child.
unsigned process_generation();

// In a fork's child: the parent's loops and queues are left alone for good (their locks may have
// been held by a thread that is gone).
void forget_loops_after_fork();

// Module set-up; `cancelled_name` is the interned "cancelled" (kept).
bool init_loop_registry(PyObject* cancelled_name);

}  // namespace pyhalcyx
