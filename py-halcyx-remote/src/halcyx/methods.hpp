// The methods of the connection classes. Each theme's unit lists its methods once, for both the
// asyncio class Halcyx and the blocking class halcyx_remote.sync.Halcyx; the lifecycle methods
// differ between the two and have a table each.
#pragma once

#include <Python.h>

#include <vector>

#include "bridge.hpp"

namespace pyhalcyx {

// One method of both classes: the asyncio class's entry, and the blocking class's, whose
// signature gains the keyword-only timeout.
struct Method {
    PyMethodDef asynchronous;
    PyMethodDef blocking;
};

namespace detail {
inline PyCFunction as_cfunction(PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
// "name($self, /, params)\n--\n\n" and doc, with ", *, timeout=None" after params for the
// blocking class; kept for good, as the types refer to it.
const char* docstring(const char* name, const char* params, bool blocking, const char* doc);
}  // namespace detail

// A method taking positional and keyword arguments: F<Asynchronous>, F<Blocking> its two
// functions, `params` its parameters as the signature lists them after "$self, /" (empty for
// none), `doc` what the docstring says after the signature.
template <auto Asynchronous, auto Blocking>
Method method(const char* name, const char* params, const char* doc = "") {
    constexpr int flags = METH_VARARGS | METH_KEYWORDS;
    return {{name, detail::as_cfunction(guarded<Asynchronous>), flags, detail::docstring(name, params, false, doc)},
            {name, detail::as_cfunction(guarded<Blocking>), flags, detail::docstring(name, params, true, doc)}};
}

// A class's method table: the themes' methods for the class, then its own (null-terminated).
std::vector<PyMethodDef> method_table(bool blocking, PyMethodDef* own);

extern const std::vector<Method> generic_methods;
extern const std::vector<Method> system_methods;
extern const std::vector<Method> scripts_methods;
extern const std::vector<Method> sequences_methods;
extern PyMethodDef lifecycle_methods[];
extern PyGetSetDef lifecycle_getset[];

}  // namespace pyhalcyx
