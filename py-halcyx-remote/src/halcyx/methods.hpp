// The method groups of the class Halcyx, one per theme (null-terminated tables).
#pragma once

#include <Python.h>

namespace pyhalcyx {
extern PyMethodDef generic_methods[];
extern PyMethodDef system_methods[];
extern PyMethodDef scripts_methods[];
extern PyMethodDef sequences_methods[];
extern PyMethodDef lifecycle_methods[];
extern PyGetSetDef lifecycle_getset[];
}  // namespace pyhalcyx
