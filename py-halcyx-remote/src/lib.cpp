// The module halcyx_remote: initialisation, connect, the exception type and the class Halcyx.
#include <Python.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "exception.hpp"
#include "halcyx_object.hpp"
#include "halcyx/methods.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "pyref.hpp"
#include "sync.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

bool initialized = false;
PyObject* first_module = nullptr;  // weak reference to the module of the first initialisation
PyObject* halcyx_class = nullptr;  // strong, never released

void halcyx_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Dropping the last share of the connection ends the session; nothing here touches Python.
    auto& inner = reinterpret_cast<HalcyxObject*>(self)->inner;
    if (inner && !usable_here(inner->get_executor())) {
        // Inherited through fork: its workers are the parent's and its socket is shared with the
        // parent (ending it here would disturb the parent's session). Left alone for good.
        new std::shared_ptr<Connection>(std::move(inner));
    }
    inner.~shared_ptr();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

}  // namespace

const char* detail::docstring(const char* name, const char* params, bool blocking, const char* doc) {
    static std::deque<std::string> kept;  // a deque never moves what it holds
    std::string text = std::string(name) + "($self, /";
    if (*params) text += std::string(", ") + params;
    if (blocking) text += ", *, timeout=None";
    text += std::string(")\n--\n\n") + doc;
    return kept.emplace_back(std::move(text)).c_str();
}

std::vector<PyMethodDef> method_table(bool blocking, PyMethodDef* own) {
    std::vector<PyMethodDef> table;
    for (const auto* group : {&generic_methods, &system_methods, &scripts_methods, &sequences_methods}) {
        for (const Method& m : *group) table.push_back(blocking ? m.blocking : m.asynchronous);
    }
    for (PyMethodDef* m = own; m->ml_name; ++m) table.push_back(*m);
    table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return table;
}

namespace {

PyMethodDef* halcyx_methods() {
    // Kept for good, as the type refers to it.
    static std::vector<PyMethodDef> table = method_table(false, lifecycle_methods);
    return table.data();
}

PyObject* create_halcyx_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A remote Halcyx system")},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(halcyx_dealloc)},
        {Py_tp_methods, halcyx_methods()},
        {Py_tp_getset, lifecycle_getset},
        {0, nullptr},
    };
    return make_type("builtins.Halcyx", sizeof(HalcyxObject), slots);
}

// The first lines give Python the signature (__text_signature__); __doc__ is what follows.
constexpr const char* connect_doc =
    "connect(url, auth_token, description=None, *, ping_interval=None, ping_timeout=None, open_timeout=None, "
    "max_in_flight=1)\n--\n\n"
    "Connects to the given remote Halcyx system using an unencrypted WebSocket.\n\nArguments:\n  - url: The URL to "
    "connect to in the form ws://xxx.xxx.xxx.xxx:1234\n  - auth_token: JWT authentication token\nReturns: "
    "Halcyx\nRaises: HalcyxError if unable to connect";

// A keepalive argument in seconds; its range is the library's to check.
bool seconds_arg(PyObject* value, const char* name, std::optional<double>& out) {
    char type_error[96];
    std::snprintf(type_error, sizeof type_error,
                  "connect() argument '%s' must be a number of seconds (int or float) or None", name);
    return seconds_from_python(value, name, type_error, out);
}

// How many operations of one connection may be on the wire at once: an int (not a bool), at
// least 1. False with a Python error set.
bool max_in_flight_arg(PyObject* value, std::size_t& out) {
    if (PyBool_Check(value) || !PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "connect() argument 'max_in_flight' must be an int");
        return false;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        PyErr_SetString(PyExc_ValueError, "max_in_flight must be at least 1");
        return false;
    }
    // More than any gateway would take at once is as good as no limit.
    constexpr long long most = 1 << 20;
    out = overflow > 0 ? most : static_cast<std::size_t>(std::min(n, most));
    return true;
}

}  // namespace

std::optional<ConnectCall> connect_call(PyObject* url_obj, PyObject* token_obj, PyObject* description_obj,
                                        PyObject* interval_obj, PyObject* timeout_obj, PyObject* open_timeout_obj,
                                        PyObject* max_in_flight_obj) {
    if (description_obj != Py_None && !PyUnicode_Check(description_obj)) {
        PyErr_SetString(PyExc_TypeError, "connect() argument 'description' must be str or None");
        return std::nullopt;
    }
    auto url = utf8(url_obj, "connect() argument 'url'");
    if (!url) return std::nullopt;
    auto token = utf8(token_obj, "connect() argument 'auth_token'");
    if (!token) return std::nullopt;
    std::optional<std::string> description;
    if (description_obj != Py_None) {
        description = utf8(description_obj, "connect() argument 'description'");
        if (!description) return std::nullopt;
    }
    std::optional<double> interval, timeout;
    if (!seconds_arg(interval_obj, "ping_interval", interval) || !seconds_arg(timeout_obj, "ping_timeout", timeout)) {
        return std::nullopt;
    }
    auto keepalive = halcyx::client::KeepAlive::from_seconds(interval, timeout);
    if (!keepalive) {
        PyErr_SetString(PyExc_ValueError, keepalive.error().c_str());
        return std::nullopt;
    }
    halcyx::client::SessionOptions options{.keepalive = *keepalive, .open_timeout = std::nullopt};
    std::optional<double> open_timeout;
    if (!seconds_arg(open_timeout_obj, "open_timeout", open_timeout)) return std::nullopt;
    if (open_timeout) {
        if (!(*open_timeout > 0) || !std::isfinite(*open_timeout)) {
            PyErr_SetString(PyExc_ValueError, "open_timeout must be a positive, finite number of seconds");
            return std::nullopt;
        }
        // Decades away never comes; capped, it stays within the clock's range.
        options.open_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(*open_timeout, 1e9)));
    }
    std::size_t max_in_flight = 1;
    if (max_in_flight_obj && !max_in_flight_arg(max_in_flight_obj, max_in_flight)) return std::nullopt;
    auto place = std::make_shared<halcyx::WorkerPlace>();
    auto work = [](std::string u, std::string t, std::optional<std::string> d, halcyx::client::SessionOptions o,
                   std::size_t n, std::shared_ptr<halcyx::WorkerPlace> p) -> Work<std::shared_ptr<Connection>> {
        auto facade = co_await halcyx::connect(std::move(u), std::move(t), std::move(d), std::move(o), std::move(*p));
        if (!facade) co_return halcyx::fail(std::move(facade).error());
        co_return std::make_shared<Connection>(std::move(facade).value(), n);
    }(std::move(*url), std::move(*token), std::move(description), std::move(options), max_in_flight, place);
    return ConnectCall{std::move(work), std::move(place)};
}

namespace {

PyObject* connect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"url",          "auth_token",   "description",   "ping_interval",
                                     "ping_timeout", "open_timeout", "max_in_flight", nullptr};
    PyObject *url_obj, *token_obj, *description_obj = Py_None;
    PyObject *interval_obj = Py_None, *timeout_obj = Py_None, *open_timeout_obj = Py_None, *max_in_flight_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|O$OOOO:connect", const_cast<char**>(keywords), &url_obj,
                                     &token_obj, &description_obj, &interval_obj, &timeout_obj, &open_timeout_obj,
                                     &max_in_flight_obj)) {
        return nullptr;
    }
    auto call = connect_call(url_obj, token_obj, description_obj, interval_obj, timeout_obj, open_timeout_obj,
                             max_in_flight_obj);
    if (!call) return nullptr;
    // The session lives on one worker; connect runs there so its loops do too. The runtime is
    // started only once the call is sure to go ahead.
    return spawn(call->executor(), std::move(call->work),
                 [](std::shared_ptr<Connection> c) { return new_halcyx_object(std::move(c)); });
}

PyMethodDef connect_def = {"connect", detail::as_cfunction(guarded<connect>),
                           METH_VARARGS | METH_KEYWORDS, connect_doc};

// The hand-off alone, for the benchmark's ceiling: a future that a worker completes with None
// the way it completes every call's, with no session and no network. What a loop can do with
// these is as far as any call of the module can go on it.
PyObject* handoff(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":_handoff", const_cast<char**>(keywords))) return nullptr;
    auto work = []() -> Work<Nothing> { co_return Nothing{}; };
    return spawn([] { return halcyx::place_session().executor; }, work, [](Nothing) { Py_RETURN_NONE; });
}

PyMethodDef handoff_def = {"_handoff", detail::as_cfunction(guarded<handoff>), METH_VARARGS | METH_KEYWORDS,
                           "_handoff($module, /)\n--\n\nA future that a worker completes with None through the "
                           "module's hand-off, with no session and no network (a benchmark's ceiling)."};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "halcyx_remote",
    "Functions and classes for interacting with a remote Halcyx system.",
    // Not -1: with -1 the interpreter would fill a re-imported module from a copy of the first
    // one's dictionary without calling the entry point, so a second initialisation (a re-import
    // or another interpreter) could never be refused.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() {
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Module state (the runtime, the loop table, the cached types) is per process: one
    // interpreter only, and a subinterpreter's attempt leaves the main one free to import it.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError, "halcyx_remote can only be imported in the main interpreter");
        return nullptr;
    }
    if (initialized) {
        // Since CPython 3.13 a subinterpreter's import first runs this function in the main
        // interpreter, and the import system never finishes importing that module there (it has
        // no __spec__). The main interpreter's own import then gets that same, complete module:
        // it is still the one initialisation of this process.
        PyObject* first = first_module ? PyWeakref_GetObject(first_module) : nullptr;  // borrowed
        if (first && first != Py_None) {
            PyObject* spec = PyDict_GetItemString(PyModule_GetDict(first), "__spec__");  // borrowed
            if (!spec || spec == Py_None) {
                Py_INCREF(first);
                return first;
            }
        }
        PyErr_SetString(PyExc_ImportError, "halcyx_remote cannot be initialised twice in one process");
        return nullptr;
    }
    initialized = true;
    first_module = PyWeakref_NewRef(module.get(), nullptr);  // new reference, kept for good
    if (!first_module) return nullptr;

    if (!add_function(module.get(), &connect_def, "halcyx_remote")) return nullptr;
    if (!add_function(module.get(), &handoff_def, "halcyx_remote")) return nullptr;
    halcyx_class = create_halcyx_type();
    if (!halcyx_class || !add_shared(module.get(), "Halcyx", halcyx_class)) return nullptr;

    PyObject* error = create_halcyx_error_type();
    if (!error) {
        // The interpreter's own exception stays attached as the cause.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value && traceback) PyException_SetTraceback(value, traceback);
        PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
        if (value) {
            PyObject *new_type, *new_value, *new_traceback;
            PyErr_Fetch(&new_type, &new_value, &new_traceback);
            PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
            Py_INCREF(value);
            PyException_SetCause(new_value, value);    // steals the new reference
            PyException_SetContext(new_value, value);  // steals ours
            PyErr_Restore(new_type, new_value, new_traceback);
        }
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return nullptr;
    }
    if (PyModule_AddObject(module.get(), "HalcyxError", error) < 0) {
        Py_DECREF(error);
        return nullptr;
    }
    if (PyModule_AddStringConstant(module.get(), "__version__", HALCYX_REMOTE_VERSION) < 0) return nullptr;
    if (!init_bridge() || !init_logging()) return nullptr;
    if (!add_sync_module(module.get(), error)) return nullptr;
    return module.release();
}

}  // namespace

PyObject* halcyx_type() { return halcyx_class; }

PyObject* new_halcyx_object(std::shared_ptr<Connection> connection) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(halcyx_class), Py_tp_alloc));
    PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(halcyx_class), 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<HalcyxObject*>(self)->inner) std::shared_ptr<Connection>(std::move(connection));
    return self;
}

}  // namespace pyhalcyx

PyMODINIT_FUNC PyInit_halcyx_remote() { return pyhalcyx::init_module(); }
