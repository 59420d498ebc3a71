// The process-wide runtime (one worker thread per core, each with its own event queue, created
// on first use and never shut down) and the spawner that starts detached tasks on it.
#pragma once

#include "net.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace halcyx {

// How long a thread that runs out of work keeps looking for more before it sleeps. A reply to
// what was just sent, or the next request of a caller just answered, usually comes within this
// time; waking a sleeping thread costs far more (an inter-processor interrupt, on virtual
// machines an exit to the host).
inline constexpr auto spin_time = std::chrono::microseconds(100);

// How many threads of one kind may look for work at once: half the cores, at least one, so that
// looking never takes every core from the threads that feed them.
class SpinBudget {
public:
    SpinBudget() : max_(std::max(1u, std::thread::hardware_concurrency() / 2)) {}
    bool try_take() {
        if (taken_.fetch_add(1, std::memory_order_relaxed) < max_) return true;
        give_back();
        return false;
    }
    void give_back() { taken_.fetch_sub(1, std::memory_order_relaxed); }
    // In a fork's child: the threads that were looking are not there.
    void reset() { taken_.store(0, std::memory_order_relaxed); }

private:
    const unsigned max_;
    std::atomic<unsigned> taken_{0};
};

// Looks for up to spin_time for ready() to turn true, giving way to any other thread that has
// work (looking is for idle cores); false at once when the budget has no room. True once ready.
template <class Ready>
bool spin_until(SpinBudget& budget, Ready ready) {
    if (!budget.try_take()) return false;
    bool done = false;
    auto until = std::chrono::steady_clock::now() + spin_time;
    while (!(done = ready()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    budget.give_back();
    return done;
}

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

// What a worker's thread does each time it has run a batch of the handlers that were ready,
// before it looks for more or sleeps: the hand-overs to other threads it held back meanwhile, so
// that the results of one batch cost the thread they go to one wake-up, not one each. Set once,
// before the first session (the binding's hand-over to event loops).
using BatchEndHook = void (*)();
void set_batch_end_hook(BatchEndHook hook);
// True on a worker's thread, where a hand-over may wait for the end of the batch.
bool on_worker_thread();
// On a worker, the batch ends here: for a handler about to work long (reading a large reply), so
// that what the batch finished before it does not wait for it. Nothing elsewhere.
void end_batch_now();

class RuntimeSpawner {
public:
    explicit RuntimeSpawner(Executor ex) : executor_(std::move(ex)) {}
    // The spawner of the executor the calling coroutine runs on.
    static net::awaitable<RuntimeSpawner> current();

    // Starts the task detached; an exception it throws is logged.
    void spawn(net::awaitable<void> task) const;
    // Starts the task detached; `done(thrown, result)` runs on the executor once it is over.
    template <class T, class Done>
    void spawn(net::awaitable<T> task, Done done) const {
        net::co_spawn(executor_, std::move(task), std::move(done));
    }
    const Executor& executor() const { return executor_; }

private:
    Executor executor_;
};

}  // namespace halcyx
