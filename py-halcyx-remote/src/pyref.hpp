// A tiny owner for Python references: the reference is released when the owner goes.
#pragma once

#include <Python.h>

#include <utility>

namespace pyhalcyx {

// False while the interpreter exits and the calling thread does not hold its lock: the
// interpreter ends a daemon thread that takes its lock back at that point by unwinding its stack,
// through the module's frames, without the lock. Owners met on the way leave their objects
// alone then (the process is going away) instead of releasing them unlocked.
bool may_release_objects();

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null, e.g. after a failed call).
    static PyRef steal(PyObject* p) { return PyRef(p); }
    // Takes a new reference to a borrowed object.
    static PyRef borrow(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        PyRef old(std::exchange(p_, std::exchange(o.p_, nullptr)));
        return *this;
    }
    ~PyRef() {
        if (p_ && may_release_objects()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Module set-up: adds a function of the module named `module_name` (its __module__). False with
// a Python error set on failure.
inline bool add_function(PyObject* module, PyMethodDef* def, const char* module_name) {
    PyRef name = PyRef::steal(PyUnicode_FromString(module_name));
    if (!name) return false;
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!fn || PyModule_AddObject(module, def->ml_name, fn.get()) < 0) return false;
    fn.release();  // PyModule_AddObject stole it
    return true;
}

// Module set-up: adds `value` under `name`; the caller keeps its own reference.
inline bool add_shared(PyObject* module, const char* name, PyObject* value) {
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

}  // namespace pyhalcyx
