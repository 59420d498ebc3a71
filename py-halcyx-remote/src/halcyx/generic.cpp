// Halcyx.query: any GraphQL document, answered with the JSON text of the response's data and
// errors.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection.hpp"
#include "halcyx/methods.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

// The query result record: data and errors of the response, extensions dropped.
struct Response {
    std::optional<halcyx::json::Value> data;
    std::optional<std::vector<halcyx::graphql::GraphQLError>> errors;
};

std::string to_json_text(const Response& r) {
    std::string out = "{\"data\":";
    if (r.data) halcyx::json::write(out, *r.data);
    else out += "null";
    out += ",\"errors\":";
    if (r.errors) {
        out += '[';
        bool first = true;
        for (const auto& e : *r.errors) {
            if (!first) out += ',';
            first = false;
            halcyx::graphql::write_error(out, e);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"document", "variables_json", nullptr};
    PyObject *document_obj, *variables_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:query", const_cast<char**>(keywords), &document_obj,
                                     &variables_obj)) {
        return nullptr;
    }
    if (variables_obj != Py_None && !PyUnicode_Check(variables_obj)) {
        PyErr_SetString(PyExc_TypeError, "query() argument 'variables_json' must be str or None");
        return nullptr;
    }
    auto document = utf8(document_obj, "query() argument 'document'");
    if (!document) return nullptr;
    std::optional<halcyx::json::Value> variables;
    if (variables_obj != Py_None) {
        auto text = utf8(variables_obj, "query() argument 'variables_json'");
        if (!text) return nullptr;
        auto parsed = halcyx::json::read(*text);
        if (!parsed) {
            return set_halcyx_error(halcyx::HalcyxError::generic(parsed.error().message(), halcyx::HalcyxError::Kind::Json));
        }
        variables = std::move(parsed).value();
    }
    auto c = connection_of(self);
    auto op = [document = std::move(*document), variables = std::move(variables)](halcyx::Halcyx& facade) mutable -> Work<std::string> {
        auto response = co_await facade.query(std::move(document), std::move(variables));
        if (!response) co_return halcyx::fail(std::move(response).error());
        // The text is written while the lock is held: the result exists before it is released.
        Response result{std::move(response->data), std::move(response->errors)};
        std::string text = to_json_text(result);
        // Freeing a large reply's values takes a while: the worker does it after the text has
        // gone to the loop, while the loop makes its string.
        auto executor = co_await net::this_coro::executor;
        net::post(executor, [values = std::move(result)] {});
        co_return text;
    };
    return spawn(c->facade.get_executor(), locked<std::string>(c, std::move(op)),
                 [](std::string text) { return text_to_python(text); });
}

}  // namespace

PyMethodDef generic_methods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(query)), METH_VARARGS | METH_KEYWORDS,
     "query($self, /, document, variables_json=None)\n--\n\nExecutes a GraphQL document supplied by the client, returning any\nresponse as a JSON encoded object."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
