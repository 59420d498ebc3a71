// Forwards the library's log records to Python's logging. Runtime threads only queue records;
// they are handed to Python loggers on a thread that holds the interpreter lock.
#pragma once

#include <Python.h>

namespace pyhalcyx {

// Installs the sink and a NullHandler on the "halcyx_remote" logger.
bool init_logging();
// With the interpreter lock: reads the enabled level from Python's logging configuration.
void refresh_log_level();
// With the interpreter lock: hands queued records to their Python loggers.
void flush_log_records();

}  // namespace pyhalcyx
