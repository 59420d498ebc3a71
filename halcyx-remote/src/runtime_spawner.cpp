// The process-wide runtime and task spawning.
#include "runtime_spawner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <thread>

namespace halcyx {

namespace {
net::thread_pool& pool() {
    // Never destroyed: sessions may still run while the process exits.
    static auto* p = new net::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *p;
}
}  // namespace

Executor runtime_executor() { return pool().get_executor(); }

Executor make_strand() { return net::make_strand(pool().get_executor()); }

void RemoteHandle::cancel() {
    if (!signal_) return;
    // Cancellation signals are not thread-safe: emit on the task's own executor.
    net::post(executor_, [s = std::move(signal_)] { s->emit(net::cancellation_type::terminal); });
}

net::awaitable<RuntimeSpawner> RuntimeSpawner::current() {
    co_return RuntimeSpawner(co_await net::this_coro::executor);
}

void RuntimeSpawner::spawn(net::awaitable<void> task) const {
    net::co_spawn(executor_, std::move(task), [](std::exception_ptr) {});
}

RemoteHandle RuntimeSpawner::spawn_with_handle(net::awaitable<void> task) const {
    auto signal = std::make_shared<net::cancellation_signal>();
    net::co_spawn(executor_, std::move(task),
                  net::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return RemoteHandle(executor_, std::move(signal));
}

}  // namespace halcyx
