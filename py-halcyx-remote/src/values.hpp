// Building blocks of the value classes: instances backed by a C++ record, text attributes
// that are read and written as str, and the refusal to be constructed from Python.
#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace pyhalcyx {

template <class Record>
struct ValueObject {
    PyObject_HEAD
    Record record;
};

// tp_new of every class of the module: instances come only from the module's own calls.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

// A heap type named "builtins.<Class>" (its module reads "builtins"), not subclassable.
PyObject* make_type(const char* name, int basicsize, PyType_Slot* slots);

PyObject* text_to_python(const std::string& text);

template <class Record>
void value_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ValueObject<Record>*>(self)->record.~Record();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

// A new instance of `type` holding `record` (new reference, or null with an error set).
template <class Record>
PyObject* new_value(PyObject* type, Record record) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<ValueObject<Record>*>(self)->record) Record(std::move(record));
    return self;
}

// A new instance (new reference, or null with an error set) of the class `name`, whose
// instances hold a Record. The class is created with the first instance and kept for good;
// `getset` (null-terminated, static) lists its attributes, if any.
template <class Record>
PyObject* make_value(const char* name, PyGetSetDef* getset, Record record) {
    static PyObject* type = nullptr;
    if (!type) {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
            {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<Record>)},
            {getset ? Py_tp_getset : 0, getset},
            {0, nullptr},
        };
        type = make_type(name, sizeof(ValueObject<Record>), slots);
        if (!type) return nullptr;
    }
    return new_value(type, std::move(record));
}

template <class Record, auto Member>
PyObject* get_text(PyObject* self, void*) {
    const auto& field = reinterpret_cast<ValueObject<Record>*>(self)->record.*Member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<std::string>>) {
        if (!field) Py_RETURN_NONE;
        return text_to_python(*field);
    } else {
        return text_to_python(field);
    }
}

// Reads `value` into `out`: str only, or None when `optional`. False with an error set.
bool text_from_python(PyObject* value, bool optional, std::optional<std::string>& out);

template <class Record, auto Member>
int set_text(PyObject* self, PyObject* value, void*) {
    auto& field = reinterpret_cast<ValueObject<Record>*>(self)->record.*Member;
    constexpr bool optional = std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<std::string>>;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    std::optional<std::string> text;
    if (!text_from_python(value, optional, text)) return -1;
    if constexpr (optional) field = std::move(text);
    else field = std::move(*text);
    return 0;
}

}  // namespace pyhalcyx
