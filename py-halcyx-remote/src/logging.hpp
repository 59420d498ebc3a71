// Forwards the library's log records to Python's logging. Runtime threads only queue records;
// they are handed to Python loggers on a thread that holds the interpreter lock.
#pragma once

#include <Python.h>

#include "interrupts.hpp"

namespace pyhalcyx {

// Installs the sink and a NullHandler on the "halcyx_remote" logger.
bool init_logging();
// With the interpreter lock: reads the enabled level from Python's logging configuration.
void refresh_log_level(KeptInterrupt& kept);
// With the interpreter lock: hands queued records to their Python loggers.
void flush_log_records(KeptInterrupt& kept);
// In the child of a fork: records of the parent's threads are left behind.
void reset_logging_after_fork();

}  // namespace pyhalcyx
