// Clean-up code that calls into Python (log forwarding, delivering outcomes, forgetting closed
// loops) must not swallow a KeyboardInterrupt that arrives meanwhile: it is kept, the clean-up
// finishes, and then it is raised.
#pragma once

#include <Python.h>

#include "pyref.hpp"

namespace pyhalcyx {

class KeptInterrupt {
public:
    KeptInterrupt() = default;
    KeptInterrupt(const KeptInterrupt&) = delete;
    KeptInterrupt& operator=(const KeptInterrupt&) = delete;
    ~KeptInterrupt() {
        // Not raised by the owner: it can go nowhere but the interpreter's report, and the
        // error the owner is failing with stays as it is.
        if (!type_ || !may_release_objects()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_Restore(type_, value_, tb_);
        PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(type, value, tb);
    }

    // With a Python error set: keeps it (the first one) if it is no Exception (KeyboardInterrupt,
    // SystemExit), otherwise reports it as unraisable in `where` (may be null).
    void handle(PyObject* where) {
        if (!keep()) PyErr_WriteUnraisable(where);
    }
    // Like handle, for errors that are of no interest unless they interrupt.
    void clear() {
        if (!keep()) PyErr_Clear();
    }

    bool kept() const { return type_ != nullptr; }
    // Sets the kept interrupt as the current error; false if there was one.
    bool raise() {
        if (!type_) return true;
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        return false;
    }

private:
    bool keep() {
        if (PyErr_ExceptionMatches(PyExc_Exception)) return false;
        if (type_) PyErr_Clear();  // a second interrupt while the first is pending
        else PyErr_Fetch(&type_, &value_, &tb_);
        return true;
    }
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

}  // namespace pyhalcyx
