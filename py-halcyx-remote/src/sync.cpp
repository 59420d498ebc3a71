// The submodule halcyx_remote.sync: connect and a connection class whose methods block until
// their outcome, for scripts without an event loop. Same runtime, same library connection, same
// results and errors as the asyncio API.
#include "sync.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocking.hpp"
#include "halcyx/methods.hpp"
#include "halcyx_object.hpp"
#include "pyref.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

PyObject* sync_class = nullptr;  // strong, never released

// close(): ends the session (it starts at the call, from this thread) and waits until it is over,
// which takes at most the close handshake's bound.
PyObject* close_session(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"timeout", nullptr};
    PyObject* timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:close", const_cast<char**>(keywords), &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    if (!check_no_running_loop()) return nullptr;
    auto c = connection_of(self);
    if (!usable_here(c->get_executor())) return set_halcyx_error(foreign_connection_error());
    // The first argument is a share of the connection, held until the close is over.
    auto work = [](std::shared_ptr<Connection>, net::awaitable<void> over) -> Work<Nothing> {
        co_await std::move(over);
        co_return Nothing{};
    }(c, (c->close(), c->ended()));
    return block_on(c->get_executor(), std::move(work), [](Nothing) -> PyObject* { Py_RETURN_NONE; }, timeout);
}

PyObject* enter_block(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* exit_block(PyObject* self, PyObject* args, PyObject*) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback)) return nullptr;
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    PyRef closed = PyRef::steal(close_session(self, no_args.get(), nullptr));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;  // an exception of the block goes on
}

PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(connection_of(self)->closed()); }

PyGetSetDef sync_getset[] = {
    close_code_getset,
    close_reason_getset,
    {"closed", get_closed, nullptr,
     "True once close() was called or the session ended (the gateway closed it, the connection was "
     "lost, a keepalive timeout); later calls then fail with HalcyxError.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef lifecycle_methods[] = {
    {"close", detail::as_cfunction(guarded<close_session>),
     METH_VARARGS | METH_KEYWORDS,
     "close($self, /, *, timeout=None)\n--\n\n"
     "Ends the session and waits until it is over (at most about a second for the close handshake).\n"
     "A call waiting for its reply fails with HalcyxError, and so does every later call."},
    {"__enter__", enter_block, METH_NOARGS, nullptr},
    {"__exit__", detail::as_cfunction(guarded<exit_block>),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef* sync_methods() {
    // Kept for good, as the type refers to it.
    static std::vector<PyMethodDef> table = method_table(true, lifecycle_methods);
    return table.data();
}

PyObject* create_sync_type() {
    // Instances are laid out as the asyncio class's and end the same way (a connection
    // inherited through fork included).
    void* dealloc = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(halcyx_type()), Py_tp_dealloc);
    if (!dealloc) return nullptr;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A remote Halcyx system whose methods block until their outcome")},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, dealloc},
        {Py_tp_methods, sync_methods()},
        {Py_tp_getset, sync_getset},
        {0, nullptr},
    };
    return make_type("halcyx_remote.sync.Halcyx", sizeof(HalcyxObject), slots);
}

PyObject* new_sync_object(std::shared_ptr<Connection> connection) {
    auto type = reinterpret_cast<PyTypeObject*>(sync_class);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<HalcyxObject*>(self)->inner) std::shared_ptr<Connection>(std::move(connection));
    return self;
}

constexpr const char* connect_doc =
    "connect(url, auth_token, description=None, *, timeout=None, ping_interval=None, ping_timeout=None, "
    "open_timeout=None, max_in_flight=1)\n--\n\n"
    "Connects to the given remote Halcyx system using an unencrypted WebSocket and waits until the\n"
    "session is open.\n\nArguments:\n  - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234\n"
    "  - auth_token: JWT authentication token\n  - description: free text describing the session\n"
    "  - timeout: seconds to wait at most (TimeoutError), or None\n"
    "  - ping_interval: seconds of silence after which a ping is sent, or None for no keepalive\n"
    "  - ping_timeout: seconds to wait for anything after a ping before the session counts as lost\n"
    "    (default: ping_interval)\n"
    "  - open_timeout: seconds for the TCP connection and the opening handshake together, or None\n"
    "  - max_in_flight: how many calls of the connection may be on the wire at once (default 1)\n"
    "Returns: Halcyx\n"
    "Raises: HalcyxError if unable to connect";

PyObject* connect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"url",          "auth_token",   "description",  "timeout",       "ping_interval",
                                     "ping_timeout", "open_timeout", "max_in_flight", nullptr};
    PyObject *url_obj, *token_obj, *description_obj = Py_None, *timeout_obj = Py_None;
    PyObject *interval_obj = Py_None, *ping_timeout_obj = Py_None, *open_timeout_obj = Py_None;
    PyObject* max_in_flight_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|O$OOOOO:connect", const_cast<char**>(keywords), &url_obj,
                                     &token_obj, &description_obj, &timeout_obj, &interval_obj, &ping_timeout_obj,
                                     &open_timeout_obj, &max_in_flight_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    auto call = connect_call(url_obj, token_obj, description_obj, interval_obj, ping_timeout_obj, open_timeout_obj,
                             max_in_flight_obj);
    if (!call) return nullptr;
    // As in the asyncio connect: the session's loops run on the worker that connects.
    return block_on(call->executor(), std::move(call->work), new_sync_object, timeout);
}

PyMethodDef connect_def = {"connect",
                           detail::as_cfunction(guarded<connect>),
                           METH_VARARGS | METH_KEYWORDS, connect_doc};

PyModuleDef sync_def = {
    PyModuleDef_HEAD_INIT,
    "halcyx_remote.sync",
    "Blocking calls for programs without an event loop: the asyncio API's connections, results and\n"
    "errors, with every call waiting for its outcome.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

bool add_sync_module(PyObject* parent, PyObject* halcyx_error) {
    PyRef module = PyRef::steal(PyModule_Create(&sync_def));
    if (!module) return false;
    if (!add_function(module.get(), &connect_def, "halcyx_remote.sync")) return false;
    sync_class = create_sync_type();
    if (!sync_class || !add_shared(module.get(), "Halcyx", sync_class)) return false;
    if (!add_shared(module.get(), "HalcyxError", halcyx_error)) return false;
    if (!init_blocking()) return false;

    // The parent is an extension module, not a package: the submodule is registered where the
    // import system looks for it, so that `import halcyx_remote.sync` and
    // `from halcyx_remote import sync` both find it.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_SetItemString(modules, "halcyx_remote.sync", module.get()) < 0) return false;
    if (PyModule_AddObject(parent, "sync", module.get()) < 0) return false;
    module.release();  // PyModule_AddObject stole it
    return true;
}

}  // namespace pyhalcyx
