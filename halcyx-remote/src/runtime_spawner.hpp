// The process-wide runtime (one worker thread per core, each with its own event queue, created
// on first use and never shut down) and the spawner that starts detached tasks on it.
#pragma once

#include "net.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace halcyx {

// A session's place on a worker: the worker counts it among its open sessions until the place
// is released (when the session closes, or with the place if it never opened). Any thread.
class WorkerPlace {
public:
    WorkerPlace() = default;
    explicit WorkerPlace(std::atomic<int>* count) : count_(count) {}
    WorkerPlace(WorkerPlace&& other) noexcept : count_(other.count_.exchange(nullptr)) {}
    WorkerPlace& operator=(WorkerPlace&& other) noexcept {
        release();
        count_ = other.count_.exchange(nullptr);
        return *this;
    }
    ~WorkerPlace() { release(); }
    void release() {
        if (auto* c = count_.exchange(nullptr)) c->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::atomic<std::atomic<int>*> count_{nullptr};
};

struct SessionPlace {
    Executor executor;
    WorkerPlace place;
};

// Where a new session goes: the worker with the fewest open sessions (counting those being
// opened), the first such worker on a tie, so that a program that opens one session after
// another, each closed before the next, keeps them on one warm thread, while sessions open at
// the same time spread over the cores. What runs on the executor runs on that worker's thread,
// one handler at a time: a session and all the work of its connection live on one executor.
SessionPlace place_session();

// True if the executor belongs to this process's runtime. In the child of a fork the parent's
// workers do not exist: the child makes a runtime of its own on first use, and executors taken
// before the fork (those of inherited sessions) are not its own.
bool runtime_owns(const Executor& ex);

// What an exception says: "out of memory" for an allocation failure, its what() for a standard
// exception, `otherwise` for anything else.
std::string exception_text(std::exception_ptr e, std::string_view otherwise = "unknown exception");

class RuntimeSpawner {
public:
    explicit RuntimeSpawner(Executor ex) : executor_(std::move(ex)) {}
    // The spawner of the executor the calling coroutine runs on.
    static net::awaitable<RuntimeSpawner> current();

    // Starts the task detached; an exception it throws is logged.
    void spawn(net::awaitable<void> task) const;
    const Executor& executor() const { return executor_; }

private:
    Executor executor_;
};

}  // namespace halcyx
