// The process-wide runtime and task spawning.
#include "runtime_spawner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "log.hpp"

namespace halcyx {

namespace {

std::atomic<BatchEndHook> batch_end_hook{nullptr};
thread_local bool worker_thread = false;
// A worker gives what it held back after at most this many handlers, or once the batch has
// taken this long (checked between handlers): a bound on how long a finished call waits for the
// others of its batch.
constexpr std::size_t max_batch = 16;
constexpr auto max_batch_time = std::chrono::microseconds(50);

void end_batch() {
    if (auto hook = batch_end_hook.load(std::memory_order_acquire)) hook();
}

// One worker per core, each with its own event queue and one thread. Work placed on a worker
// stays there, so a session's loops and requests share one thread without a strand, and a reply
// wakes only the thread that waits for it.
class Workers {
public:
    Workers()
        : count_(std::max(1u, std::thread::hardware_concurrency())), sessions_(count_) {
        contexts_.reserve(count_);
        for (unsigned i = 0; i < count_; ++i) {
            auto* ctx = new net::io_context(1);  // run by one thread only
            contexts_.push_back(ctx);
            std::thread([this, ctx] { run(*ctx); }).detach();
        }
    }

    bool owns(const net::execution_context& ctx) const {
        return std::find(contexts_.begin(), contexts_.end(), &ctx) != contexts_.end();
    }

    // The worker with the fewest open sessions, the first on a tie. Counts read a moment apart
    // may be a session off; placement only needs to be about even.
    unsigned emptiest() const {
        unsigned best = 0;
        int fewest = sessions_[0].load(std::memory_order_relaxed);
        for (unsigned i = 1; i < count_ && fewest > 0; ++i) {
            int n = sessions_[i].load(std::memory_order_relaxed);
            if (n < fewest) {
                best = i;
                fewest = n;
            }
        }
        return best;
    }

    SessionPlace place() {
        std::lock_guard lock(placing_);  // concurrent placements see each other's counts
        unsigned i = emptiest();
        sessions_[i].fetch_add(1, std::memory_order_relaxed);
        return SessionPlace{contexts_[i]->get_executor(), WorkerPlace(&sessions_[i])};
    }


private:
    void run(net::io_context& ctx) {
        worker_thread = true;
        auto guard = net::make_work_guard(ctx);
        for (;;) {
            // With libc++abi nothing but std::exception is caught (everything the handlers throw
            // derives from it): a thread's forced unwinding is not C++'s exception there, only a
            // catch (...) would stop it, and libc++abi cannot throw it on (its rethrow starts a
            // new search, which drops glibc's unwinding and ends in std::terminate).
            try {
                std::size_t ran = 0;
                const auto began = std::chrono::steady_clock::now();
                while (ran < max_batch && ctx.poll_one() > 0) {
                    if (++ran > 1 && std::chrono::steady_clock::now() - began > max_batch_time) break;
                }
                end_batch();
                if (ran > 0) continue;
                if (!spin(ctx)) ctx.run_one();
            } catch (const std::exception&) {
                handler_failed();
#if defined(__GLIBCXX__)
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended: let it go
            } catch (...) {
                handler_failed();
#endif
            }
        }
    }

    // A handler threw (out of memory while starting an operation, say). The worker carries on
    // with its other work rather than take the process down with it.
    static void handler_failed() {
        try {
            HALCYX_LOG(log::Level::Error, "halcyx_remote::runtime_spawner",
                       "a handler on a worker failed: " + exception_text(std::current_exception()));
        } catch (...) {
        }
    }

    // Polls for up to spin_time before the worker sleeps; true if something ran. Only half the
    // workers poll at once.
    bool spin(net::io_context& ctx) {
        return spin_until(spinning_, [&] { return ctx.poll_one() > 0; });
    }

    const unsigned count_;
    std::vector<net::io_context*> contexts_;
    std::vector<std::atomic<int>> sessions_;  // open sessions per worker, as placed
    std::mutex placing_;
    SpinBudget spinning_;
};

// Never destroyed: sessions may still run while the process exits. A fork's child forgets the
// parent's workers (their threads are not copied) and makes its own on first use.
std::atomic<Workers*> current_workers{nullptr};
std::mutex creating;

void lock_creating() { creating.lock(); }
void unlock_creating() { creating.unlock(); }
void forget_in_child() {
    current_workers.store(nullptr);
    creating.unlock();
}
[[maybe_unused]] const bool fork_handled = pthread_atfork(lock_creating, unlock_creating, forget_in_child) == 0;

Workers& workers() {
    if (auto* w = current_workers.load(std::memory_order_acquire)) return *w;
    std::lock_guard lock(creating);
    auto* w = current_workers.load(std::memory_order_relaxed);
    if (!w) {
        w = new Workers();
        current_workers.store(w, std::memory_order_release);
    }
    return *w;
}
}  // namespace

SessionPlace place_session() { return workers().place(); }

bool runtime_owns(const Executor& ex) {
    auto* w = current_workers.load(std::memory_order_acquire);
    return w && w->owns(ex.context());
}

net::awaitable<RuntimeSpawner> RuntimeSpawner::current() {
    co_return RuntimeSpawner(co_await net::this_coro::executor);
}

std::string exception_text(std::exception_ptr e, std::string_view otherwise) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return std::string(otherwise);
}

void set_batch_end_hook(BatchEndHook hook) { batch_end_hook.store(hook, std::memory_order_release); }

bool on_worker_thread() { return worker_thread; }

void end_batch_now() {
    if (worker_thread) end_batch();
}

void RuntimeSpawner::spawn(net::awaitable<void> task) const {
    // Nobody awaits the task: what it throws is logged.
    net::co_spawn(executor_, std::move(task), [](std::exception_ptr e) {
        if (e) {
            HALCYX_LOG(log::Level::Error, "halcyx_remote::runtime_spawner", "spawned task failed: " + exception_text(e));
        }
    });
}

}  // namespace halcyx
