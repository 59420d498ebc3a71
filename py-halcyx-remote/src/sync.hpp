// The submodule halcyx_remote.sync (blocking calls).
#pragma once

#include <Python.h>

namespace pyhalcyx {

// Module set-up: makes halcyx_remote.sync, registers it as a submodule of `parent` and adds it
// to the import system's table of modules.
bool add_sync_module(PyObject* parent, PyObject* halcyx_error);

}  // namespace pyhalcyx
