// The method groups of the class Halcyx, one per theme (null-terminated tables), and those of
// the blocking class halcyx_remote.sync.Halcyx.
#pragma once

#include <Python.h>

namespace pyhalcyx {
extern PyMethodDef generic_methods[];
extern PyMethodDef system_methods[];
extern PyMethodDef scripts_methods[];
extern PyMethodDef sequences_methods[];
extern PyMethodDef lifecycle_methods[];
extern PyGetSetDef lifecycle_getset[];
extern PyMethodDef blocking_generic_methods[];
extern PyMethodDef blocking_system_methods[];
extern PyMethodDef blocking_scripts_methods[];
extern PyMethodDef blocking_sequences_methods[];
}  // namespace pyhalcyx
