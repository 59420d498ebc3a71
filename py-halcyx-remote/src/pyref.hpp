// A tiny owner for Python references: the reference is released when the owner goes.
#pragma once

#include <Python.h>

#include <utility>

namespace pyhalcyx {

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
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace pyhalcyx
