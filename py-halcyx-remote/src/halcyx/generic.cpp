// Halcyx.query: any GraphQL document, answered with the JSON text of the response's data and
// errors; Halcyx.query_data: the same, its variables and its data as Python objects.
#include "blocking.hpp"
#include "halcyx/methods.hpp"
#include "halcyx_object.hpp"
#include "json_objects.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

template <class Mode>
PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    // In the asynchronous mode the third keyword is null, which ends the list after
    // variables_json; the format then has no "$O", so timeout_obj stays None.
    static const char* keywords[] = {"document", "variables_json", Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject *document_obj, *variables_obj = Py_None, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "U|O$O:query" : "U|O:query",
                                     const_cast<char**>(keywords), &document_obj, &variables_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    // "U" already requires document to be a str, but "O" takes any object, so variables_json needs
    // its own check before it is encoded.
    if (variables_obj != Py_None && !PyUnicode_Check(variables_obj)) {
        PyErr_SetString(PyExc_TypeError, "query() argument 'variables_json' must be str or None");
        return nullptr;
    }
    // A lone surrogate fails here with TypeError naming the argument, and nothing has started yet.
    auto document = utf8(document_obj, "query() argument 'document'");
    if (!document) return nullptr;
    std::optional<std::string> variables;
    if (variables_obj != Py_None) {
        variables = utf8(variables_obj, "query() argument 'variables_json'");
        if (!variables) return nullptr;
    }
    auto c = connection_of(self);
    // Variables that are not JSON fail here, at the call.
    auto op = c->query(std::move(*document), variables ? std::optional<std::string_view>(*variables) : std::nullopt);
    // A failure from the facade, such as variables that are not JSON, is raised at once as
    // HalcyxError, and no future or work is made.
    if (!op) return set_halcyx_error(op.error());
    // The converter runs where the outcome is delivered and turns the response's JSON text into a
    // Python str.
    return Mode::run(c->get_executor(), outcome_of(std::move(op).value()),
                     [](std::string text) { return text_to_python(text); }, timeout);
}

template <class Mode>
PyObject* query_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"document", "variables", Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject *document_obj, *variables_obj = Py_None, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "U|O$O:query_data" : "U|O:query_data",
                                     const_cast<char**>(keywords), &document_obj, &variables_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    auto document = utf8(document_obj, "query_data() argument 'document'");
    if (!document) return nullptr;
    // Variables that JSON cannot carry fail here, at the call, and nothing is sent.
    std::optional<halcyx::json::Value> variables;
    if (variables_obj != Py_None) {
        // Conversion happens on the caller's thread, while Python objects may still be read; null
        // means a Python error naming "variables" is already set.
        variables = json_from_python(variables_obj, "variables");
        if (!variables) return nullptr;
    }
    auto c = connection_of(self);
    // The work is made on the worker (see spawn).
    auto work = [c, document = std::move(*document), variables = std::move(variables)]() mutable {
        return c->query_data(std::move(document), std::move(variables));
    };
    return Mode::run(c->get_executor(), std::move(work),
                     [](halcyx::json::Tape data) { return tape_to_python(data); }, timeout);
}

}  // namespace

// Each entry is wrapped by guarded, so a C++ exception becomes a Python one. The cast goes through
// void (*)() because a keyword-taking function differs from PyCFunction, as METH_KEYWORDS tells
// Python.
PyMethodDef generic_methods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<query<Asynchronous>>)), METH_VARARGS | METH_KEYWORDS,
     "query($self, /, document, variables_json=None)\n--\n\nExecutes a GraphQL document supplied by the client, returning any\nresponse as a JSON encoded object."},
    {"query_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<query_data<Asynchronous>>)), METH_VARARGS | METH_KEYWORDS,
     "query_data($self, /, document, variables=None)\n--\n\nExecutes a GraphQL document supplied by the client, returning the\nresponse's data as Python objects."},
    {nullptr, nullptr, 0, nullptr},
};

// These are the same operations through the blocking mode, with a keyword-only timeout;
// guarded_blocking stands where guarded stands above.
PyMethodDef blocking_generic_methods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_blocking<query<Blocking>>)), METH_VARARGS | METH_KEYWORDS,
     "query($self, /, document, variables_json=None, *, timeout=None)\n--\n\nExecutes a GraphQL document supplied by the client, returning any\nresponse as a JSON encoded object."},
    {"query_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_blocking<query_data<Blocking>>)), METH_VARARGS | METH_KEYWORDS,
     "query_data($self, /, document, variables=None, *, timeout=None)\n--\n\nExecutes a GraphQL document supplied by the client, returning the\nresponse's data as Python objects."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
