// The sink registry of the logging facade.
#include "log.hpp"

#include <pthread.h>

#include <mutex>

namespace halcyx::log {

namespace {
std::mutex sink_mutex;
// A fork's child must not find the mutex held by a thread that was not copied.
[[maybe_unused]] const bool fork_handled =
    pthread_atfork([] { sink_mutex.lock(); }, [] { sink_mutex.unlock(); }, [] { sink_mutex.unlock(); }) == 0;
std::shared_ptr<Sink>& sink_slot() {
    static auto* slot = new std::shared_ptr<Sink>();  // never destroyed: loggers may outlive main
    return *slot;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    sink_slot() = std::move(sink);
}

void set_max_level(Level level) { max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = sink_slot();
    }
    if (sink) sink->write(level, target, std::move(message));
}

}  // namespace halcyx::log
