// The Python logging sink of the library's logging facade.
#include "logging.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "loop_registry.hpp"
#include "log.hpp"
#include "pyref.hpp"

namespace pyhalcyx {

namespace {

struct Record {
    halcyx::log::Level level;
    std::string target;
    std::string message;
};

struct Pending {
    std::mutex mutex;
    std::vector<Record> records;
    std::atomic<bool> any{false};
};
Pending* pending_records = new Pending();  // never destroyed: runtime threads may log during exit
Pending& pending() { return *pending_records; }

PyObject* logging_module = nullptr;   // strong, never released
PyObject* client_logger = nullptr;    // strong, never released
PyObject* str_get_effective_level = nullptr;
PyObject* str_log = nullptr;
// Python's logging empties every logger's `_cache` dict whenever a level changes anywhere
// (setLevel, logging.disable, configuration); Logger.isEnabledFor relies on it. A mark kept in the
// client logger's cache says that the level last taken still holds, so the level is looked up
// again only after a change, not at every call. Null where loggers have no such cache: then it
// is looked up at every call.
PyObject* level_cache = nullptr;  // strong, never released
PyObject* level_mark = nullptr;

class QueueSink final : public halcyx::log::Sink {
public:
    void write(halcyx::log::Level level, std::string_view target, std::string message) override {
        auto& p = pending();
        bool first;
        {
            std::lock_guard lock(p.mutex);
            first = p.records.empty();
            p.records.push_back({level, std::string(target), std::move(message)});
            p.any.store(true, std::memory_order_release);
        }
        if (first) wake_all_loops();
    }
};

int python_level(halcyx::log::Level level) {
    switch (level) {
    case halcyx::log::Level::Error: return 40;
    case halcyx::log::Level::Warn: return 30;
    case halcyx::log::Level::Info: return 20;
    case halcyx::log::Level::Debug: return 10;
    case halcyx::log::Level::Trace: return 5;
    case halcyx::log::Level::Off: break;
    }
    return 0;
}

// "halcyx_remote::client" is logged as "halcyx_remote.client".
std::string logger_name(std::string_view target) {
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

}  // namespace

bool init_logging() {
    logging_module = PyImport_ImportModule("logging");  // new reference, kept
    if (!logging_module) return false;
    str_get_effective_level = PyUnicode_InternFromString("getEffectiveLevel");
    str_log = PyUnicode_InternFromString("log");
    if (!str_get_effective_level || !str_log) return false;
    client_logger = PyObject_CallMethod(logging_module, "getLogger", "s", "halcyx_remote.client");
    if (!client_logger) return false;
    level_mark = PyUnicode_InternFromString("halcyx_remote: level taken");
    if (!level_mark) return false;
    level_cache = PyObject_GetAttrString(client_logger, "_cache");
    if (!level_cache || !PyDict_Check(level_cache)) {
        PyErr_Clear();
        Py_CLEAR(level_cache);
    }
    // Nothing is printed unless the host configures logging.
    PyRef root = PyRef::steal(PyObject_CallMethod(logging_module, "getLogger", "s", "halcyx_remote"));
    if (!root) return false;
    PyRef handler = PyRef::steal(PyObject_CallMethod(logging_module, "NullHandler", nullptr));
    if (!handler) return false;
    PyRef added = PyRef::steal(PyObject_CallMethod(root.get(), "addHandler", "O", handler.get()));
    if (!added) return false;
    halcyx::log::set_sink(std::make_shared<QueueSink>());
    KeptInterrupt kept;
    refresh_log_level(kept);
    return kept.raise() && !PyErr_Occurred();
}

void reset_logging_after_fork() { pending_records = new Pending(); }

void refresh_log_level(KeptInterrupt& kept) {
    if (level_cache) {
        if (PyDict_GetItemWithError(level_cache, level_mark)) return;  // borrowed
        if (PyErr_Occurred()) kept.clear();
    }
    PyRef level = PyRef::steal(PyObject_CallMethodObjArgs(client_logger, str_get_effective_level, nullptr));
    if (!level) {
        kept.clear();
        return;
    }
    long l = PyLong_AsLong(level.get());
    if (l == -1 && PyErr_Occurred()) {
        kept.clear();
        return;
    }
    using halcyx::log::Level;
    Level max = l <= 5 ? Level::Trace : l <= 10 ? Level::Debug : l <= 20 ? Level::Info : l <= 30 ? Level::Warn
              : l <= 40 ? Level::Error : Level::Off;
    halcyx::log::set_max_level(max);
    if (level_cache && PyDict_SetItem(level_cache, level_mark, Py_True) < 0) kept.clear();
}

void flush_log_records(KeptInterrupt& kept) {
    auto& p = pending();
    if (!p.any.load(std::memory_order_acquire)) return;
    std::vector<Record> records;
    {
        std::lock_guard lock(p.mutex);
        records.swap(p.records);
        p.any.store(false, std::memory_order_relaxed);
    }
    for (auto& r : records) {
        PyRef logger = PyRef::steal(PyObject_CallMethod(logging_module, "getLogger", "s", logger_name(r.target).c_str()));
        if (!logger) {
            kept.handle(nullptr);
            continue;
        }
        PyRef level = PyRef::steal(PyLong_FromLong(python_level(r.level)));
        PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "replace"));
        if (!level || !message) {
            kept.handle(nullptr);
            continue;
        }
        // The target rides along as record.target, for handlers that filter on it.
        PyRef target = PyRef::steal(PyUnicode_DecodeUTF8(r.target.data(), static_cast<Py_ssize_t>(r.target.size()), "replace"));
        PyRef log = PyRef::steal(target ? PyObject_GetAttr(logger.get(), str_log) : nullptr);
        PyRef args = PyRef::steal(log ? PyTuple_Pack(2, level.get(), message.get()) : nullptr);
        PyRef kwargs = PyRef::steal(args ? Py_BuildValue("{s{sO}}", "extra", "target", target.get()) : nullptr);
        PyRef done = PyRef::steal(kwargs ? PyObject_Call(log.get(), args.get(), kwargs.get()) : nullptr);
        if (!done) kept.handle(logger.get());
    }
}

}  // namespace pyhalcyx
