// Shared pieces of the module's classes.
#include "values.hpp"

#include "halcyx_object.hpp"
#include "pyref.hpp"

namespace pyhalcyx {

// Ignores the type and all arguments: returning null with TypeError set makes every attempt to
// call the class from Python fail, so instances only come from the module's allocation paths such
// as new_value.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

PyObject* make_type(const char* name, int basicsize, PyType_Slot* slots) {
    // Item size 0 gives fixed-size instances; the flags add neither Py_TPFLAGS_BASETYPE nor GC
    // support, so the type cannot be subclassed and its instances are not tracked by the cycle
    // collector.
    PyType_Spec spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
    return PyType_FromSpec(&spec);
}

PyObject* text_to_python(const std::string& text) {
    // "strict" means bytes that are not valid UTF-8 give null with UnicodeDecodeError set, rather
    // than replacement characters.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

bool seconds_from_python(PyObject* value, const char* name, const char* type_error, std::optional<double>& out) {
    // Cleared first, so None and every failure leave `out` empty.
    out.reset();
    if (value == Py_None) return true;
    // bool is a subclass of int, so True would pass PyLong_Check; it is refused explicitly:
    // timeout=True raises TypeError instead of meaning one second.
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
        PyErr_SetString(PyExc_TypeError, type_error);
        return false;
    }
    double seconds = PyFloat_AsDouble(value);
    // -1.0 is a valid number of seconds, so it only signals failure when an error is also set; an
    // int too large for a double, e.g. 10**400, raises OverflowError here.
    if (seconds == -1.0 && PyErr_Occurred()) {
        // Any other conversion error is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s is too large a number of seconds", name);
        return false;
    }
    out = seconds;
    return true;
}

std::optional<std::string> utf8(PyObject* text, const char* what, const char* use) {
    PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
    if (!bytes) {
        // Only a lone surrogate makes a str unencodable. The codec's own error would carry the
        // whole text in its `object` (and in its repr), so it is replaced, not chained.
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be valid Unicode text: lone surrogates cannot be %s", what, use);
        }
        return std::nullopt;
    }
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

bool text_from_python(PyObject* value, bool optional, std::optional<std::string>& out) {
    if (optional && value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, optional ? "attribute value must be str or None" : "attribute value must be str");
        return false;
    }
    out = utf8(value, "attribute value", "stored");
    return out.has_value();
}

}  // namespace pyhalcyx
