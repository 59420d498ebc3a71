// Halcyx.query: any GraphQL document, answered with the JSON text of the response's data and
// errors.
#include "blocking.hpp"
#include "halcyx/methods.hpp"
#include "halcyx_object.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

template <class Mode>
PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"document", "variables_json", Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject *document_obj, *variables_obj = Py_None, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "U|O$O:query" : "U|O:query",
                                     const_cast<char**>(keywords), &document_obj, &variables_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    if (variables_obj != Py_None && !PyUnicode_Check(variables_obj)) {
        PyErr_SetString(PyExc_TypeError, "query() argument 'variables_json' must be str or None");
        return nullptr;
    }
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
    if (!op) return set_halcyx_error(op.error());
    return Mode::run(c->get_executor(), outcome_of(std::move(op).value()),
                     [](std::string text) { return text_to_python(text); }, timeout);
}

}  // namespace

const std::vector<Method> generic_methods = {
    method<query<Asynchronous>, query<Blocking>>(
        "query", "document, variables_json=None",
        "Executes a GraphQL document supplied by the client, returning any\nresponse as a JSON encoded object."),
};

}  // namespace pyhalcyx
