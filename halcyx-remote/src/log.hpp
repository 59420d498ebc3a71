// A process-wide leveled logging facade. Records carry a target naming their module; they go
// to one pluggable sink, none by default. A disabled level costs one relaxed load: the message
// expression of HALCYX_LOG is evaluated only when the level is enabled.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace halcyx::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string message) = 0;
};

inline std::atomic<int> max_level{0};

inline bool enabled(Level level) {
    return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

// Installs the sink (or none); the level stays as set by set_max_level.
void set_sink(std::shared_ptr<Sink> sink);
void set_max_level(Level level);
void emit(Level level, std::string_view target, std::string message);

}  // namespace halcyx::log

#define HALCYX_LOG(level, target, message)                                     \
    do {                                                                       \
        if (::halcyx::log::enabled(level)) ::halcyx::log::emit(level, target, message); \
    } while (0)
