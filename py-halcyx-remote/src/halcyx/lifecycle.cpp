// Halcyx.close, the closed property and the async context manager protocol.
#include "halcyx_object.hpp"
#include "halcyx/methods.hpp"
#include "pyref.hpp"

namespace pyhalcyx {

namespace {

PyObject* close_connection(PyObject* self) {
    auto c = connection_of(self);
    if (!usable_here(c->get_executor())) return failed_future(foreign_connection_text);
    // Waits for the end of the session; a second close() is harmless and only waits too.
    auto work = [](std::shared_ptr<Connection> c) -> Work<Nothing> {
        co_await c->ended();
        co_return Nothing{};
    }(c);
    // The close itself starts at the call, once the future is sure to exist: a call made after
    // close() fails even if the future is never awaited, and cancelling the future leaves the
    // close alone (only the wait for its end is dropped).
    auto start_close = [c] {
        c->close();
        return c->get_executor();
    };
    return spawn(start_close, std::move(work), [](Nothing) { Py_RETURN_NONE; });
}

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":close", const_cast<char**>(keywords))) return nullptr;
    return close_connection(self);
}

PyObject* aenter(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":__aenter__", const_cast<char**>(keywords))) return nullptr;
    // A future of the running loop that already holds the connection.
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", self));
    if (!set) return nullptr;
    return future.release();
}

PyObject* aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"exc_type", "exc_value", "traceback", nullptr};
    PyObject *type, *value, *traceback;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__aexit__", const_cast<char**>(keywords), &type, &value,
                                     &traceback)) {
        return nullptr;
    }
    // Completes with None: an exception raised in the block goes on.
    return close_connection(self);
}

PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(connection_of(self)->closed()); }

}  // namespace

PyObject* get_close_code(PyObject* self, void*) {
    auto frame = connection_of(self)->close_frame();
    if (!frame) Py_RETURN_NONE;
    return PyLong_FromLong(frame->code);
}

PyObject* get_close_reason(PyObject* self, void*) {
    auto frame = connection_of(self)->close_frame();
    if (!frame) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(frame->reason.data(), static_cast<Py_ssize_t>(frame->reason.size()), "replace");
}

PyMethodDef lifecycle_methods[] = {
    {"close", detail::as_cfunction(guarded<close>),
     METH_VARARGS | METH_KEYWORDS,
     "close($self, /)\n--\n\n"
     "Ends the session: sends a close frame (code 1000), waits up to one second for the\n"
     "gateway's, then closes the connection. A call waiting for its reply fails with\n"
     "\"unknown: no response\"; calls queued behind it and every later call fail with\n"
     "\"message sending error, reason: send failed because receiver is gone\".\n"
     "Returns a future that completes with None once the session has ended; cancelling it\n"
     "does not stop the close. Closing again, or closing a lost session, completes at once."},
    {"__aenter__", detail::as_cfunction(guarded<aenter>),
     METH_VARARGS | METH_KEYWORDS, "__aenter__($self, /)\n--\n\nReturns a future holding the connection itself."},
    {"__aexit__", detail::as_cfunction(guarded<aexit>),
     METH_VARARGS | METH_KEYWORDS,
     "__aexit__($self, exc_type, exc_value, traceback, /)\n--\n\nCloses the connection (see close())."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lifecycle_getset[] = {
    close_code_getset,
    close_reason_getset,
    {"closed", get_closed, nullptr,
     "True once the session has ended for any reason (close(), the gateway closed or broke\n"
     "the session, a transport failure, a keepalive timeout); False while calls can be sent.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace pyhalcyx
