// JSON as Python objects: a reply's data (recorded on a tape by the library) made into dicts,
// lists, str, int, float, bool and None, and Python values read into the library's JSON value.
#pragma once

#include <Python.h>

#include <optional>

#include "json/tape.hpp"
#include "json/value.hpp"

namespace pyhalcyx {

// The tape's value as Python objects (new reference), or null with a Python error set. Members
// keep the order they came in, a repeated key taking the later value; integers of any size are
// exact. An empty tape is None.
PyObject* tape_to_python(const halcyx::json::Tape& tape);

// How deep variables may nest: as deep as a JSON text the module reads.
inline constexpr int max_variables_depth = 128;

// A mapping of JSON-compatible values (dict or another Mapping with str keys, list, tuple, str,
// int within 64 bits, finite float, bool, None) as a JSON value. Null with TypeError (a type or
// a key that JSON cannot hold, a lone surrogate) or ValueError (NaN or infinity, an integer
// outside 64 bits, nesting deeper than max_variables_depth) set, naming where, e.g.
// "variables['cue'][2]: Decimal is not JSON-compatible". `name` is the argument's name.
std::optional<halcyx::json::Value> json_from_python(PyObject* mapping, const char* name);

}  // namespace pyhalcyx
