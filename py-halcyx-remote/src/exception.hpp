// The exception HalcyxError: its type, the instances the module raises, and their pickling.
#pragma once

#include <Python.h>

#include "error.hpp"

namespace pyhalcyx {

// Module set-up: the type (new reference), with the class attributes kind and graphql_errors
// (None, as on instances made by user code), registered with copyreg so instances pickle.
// Null with a Python error set on failure.
PyObject* create_halcyx_error_type();

// Raises nothing: sets a new HalcyxError carrying the error's display text, its kind and, for
// GraphQL errors, the list as dicts; returns null.
PyObject* set_halcyx_error(const halcyx::HalcyxError& error);

}  // namespace pyhalcyx
