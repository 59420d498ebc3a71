// HalcyxError instances with the cause a program acts on (kind) and the GraphQL errors, and a
// way for them through pickle although the type names a module, "halcyx", that cannot be
// imported.
#include "exception.hpp"

#include <string>

#include "graphql.hpp"
#include "json_objects.hpp"
#include "pyref.hpp"

namespace pyhalcyx {

namespace {

PyObject* error_type = nullptr;  // strong, never released
PyObject* factory = nullptr;     // strong, never released: the stand-in pickle calls
PyObject* str_kind = nullptr;
PyObject* str_graphql_errors = nullptr;
PyObject* str_http_status = nullptr;
PyObject* str_http_body = nullptr;
PyObject* str_data = nullptr;

PyObject* decode(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The errors as Python reads their JSON text: the four members of each, absent ones None,
// exactly as query's result text lists them.
PyObject* errors_to_python(const std::vector<halcyx::graphql::GraphQLError>& errors) {
    std::string text = "[";
    for (const auto& e : errors) {
        if (text.size() > 1) text += ',';
        halcyx::graphql::write_error(text, e);
    }
    text += ']';
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef source = PyRef::steal(decode(text));
    if (!source) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", source.get());
}

// The factory calls the type: pickle and copy rebuild an instance through it.
PyObject* factory_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(error_type, args, kwargs);
}

// copyreg reducer of HalcyxError: the factory, the arguments, and the instance's attributes
// (kind and graphql_errors among them) as state.
PyObject* reduce_error(PyObject*, PyObject* error) {
    PyRef args = PyRef::steal(PyObject_GetAttrString(error, "args"));
    if (!args) return nullptr;
    PyRef state = PyRef::steal(PyObject_GetAttrString(error, "__dict__"));
    if (!state) return nullptr;
    return Py_BuildValue("(OOO)", factory, args.get(), state.get());
}

// copyreg reducer of the factory: in the reading process it is the class itself, looked up
// where the module really lives.
PyObject* reduce_factory(PyObject*, PyObject*) {
    PyRef pkgutil = PyRef::steal(PyImport_ImportModule("pkgutil"));
    if (!pkgutil) return nullptr;
    PyRef resolve = PyRef::steal(PyObject_GetAttrString(pkgutil.get(), "resolve_name"));
    if (!resolve) return nullptr;
    return Py_BuildValue("(O(s))", resolve.get(), "halcyx_remote:HalcyxError");
}

PyMethodDef reduce_error_def = {"_reduce_halcyx_error", reduce_error, METH_O, nullptr};
PyMethodDef reduce_factory_def = {"_reduce_halcyx_error_factory", reduce_factory, METH_O, nullptr};

bool register_pickling() {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(factory_call)},
        {0, nullptr},
    };
    PyType_Spec spec = {"halcyx_remote.HalcyxErrorFactory", static_cast<int>(sizeof(PyObject)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
    PyRef factory_type = PyRef::steal(PyType_FromSpec(&spec));
    if (!factory_type) return false;
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(factory_type.get()), Py_tp_alloc));
    factory = alloc(reinterpret_cast<PyTypeObject*>(factory_type.get()), 0);
    if (!factory) return false;

    PyRef copyreg = PyRef::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return false;
    PyRef reduce_err = PyRef::steal(PyCFunction_New(&reduce_error_def, nullptr));
    PyRef reduce_fac = PyRef::steal(PyCFunction_New(&reduce_factory_def, nullptr));
    if (!reduce_err || !reduce_fac) return false;
    PyRef a = PyRef::steal(PyObject_CallMethod(copyreg.get(), "pickle", "OO", error_type, reduce_err.get()));
    if (!a) return false;
    PyRef b = PyRef::steal(PyObject_CallMethod(copyreg.get(), "pickle", "OO", factory_type.get(), reduce_fac.get()));
    return static_cast<bool>(b);
}

}  // namespace

PyObject* create_halcyx_error_type() {
    str_kind = PyUnicode_InternFromString("kind");
    str_graphql_errors = PyUnicode_InternFromString("graphql_errors");
    str_http_status = PyUnicode_InternFromString("http_status");
    str_http_body = PyUnicode_InternFromString("http_body");
    str_data = PyUnicode_InternFromString("data");
    if (!str_kind || !str_graphql_errors || !str_http_status || !str_http_body || !str_data) return nullptr;
    PyRef attributes = PyRef::steal(PyDict_New());
    if (!attributes) return nullptr;
    for (PyObject* name : {str_kind, str_graphql_errors, str_http_status, str_http_body, str_data}) {
        if (PyDict_SetItem(attributes.get(), name, Py_None) < 0) return nullptr;
    }
    PyObject* type = PyErr_NewException("halcyx.HalcyxError", PyExc_Exception, attributes.get());
    if (!type) return nullptr;
    error_type = type;
    Py_INCREF(error_type);  // one reference stays with the module's own code for good
    if (!register_pickling()) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

PyObject* set_halcyx_error(const halcyx::HalcyxError& error) {
    PyRef message = PyRef::steal(decode(error.display()));
    if (!message) return nullptr;
    PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(error_type, message.get(), nullptr));
    if (!exception) return nullptr;
    auto name = halcyx::kind_name(error.kind());
    PyRef kind = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!kind || PyObject_SetAttr(exception.get(), str_kind, kind.get()) < 0) return nullptr;
    PyRef errors;
    const auto* list = error.get_if<halcyx::HalcyxError::GraphQLErrors>();
    if (list) {
        errors = PyRef::steal(errors_to_python(list->errors));
    } else {
        errors = PyRef::borrow(Py_None);
    }
    if (!errors || PyObject_SetAttr(exception.get(), str_graphql_errors, errors.get()) < 0) return nullptr;
    if (list && list->data) {
        // The data that came with the errors, for a caller that takes data as objects (the
        // class attribute says None for the others).
        PyRef data = PyRef::steal(tape_to_python(*list->data));
        if (!data || PyObject_SetAttr(exception.get(), str_data, data.get()) < 0) return nullptr;
    }
    // A refused opening handshake: what the gateway answered (None on every other error).
    if (const auto* refusal = error.get_if<halcyx::HalcyxError::CommunicationError>(); refusal && refusal->http_status) {
        PyRef status = PyRef::steal(PyLong_FromLong(*refusal->http_status));
        if (!status || PyObject_SetAttr(exception.get(), str_http_status, status.get()) < 0) return nullptr;
        PyRef body = PyRef::steal(decode(refusal->http_body.value_or(std::string())));
        if (!body || PyObject_SetAttr(exception.get(), str_http_body, body.get()) < 0) return nullptr;
    }
    PyErr_SetObject(error_type, exception.get());
    return nullptr;
}

}  // namespace pyhalcyx
