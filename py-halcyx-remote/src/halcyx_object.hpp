// The Python class Halcyx (a connection) and the helpers its methods share: argument texts, and the
// library's outcomes as the bridge takes them.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "connection.hpp"

namespace pyhalcyx {

using halcyx::Connection;

struct HalcyxObject {
    PyObject_HEAD
    std::shared_ptr<Connection> inner;
};

// The class, created at module initialisation.
PyObject* halcyx_type();
PyObject* new_halcyx_object(std::shared_ptr<Connection> connection);

inline std::shared_ptr<Connection> connection_of(PyObject* self) {
    return reinterpret_cast<HalcyxObject*>(self)->inner;
}

// A str as UTF-8; null with a Python error set when it cannot be encoded. A lone surrogate
// raises TypeError naming `what` (e.g. "query() argument 'document'") and how the text was to
// be used; the text itself is never quoted, since it may be a token.
std::optional<std::string> utf8(PyObject* text, const char* what, const char* use = "sent");

// Seconds as Python gives them: None (no value), an int or a float, not a bool. False with
// TypeError `type_error` for another type, or ValueError naming `name` for an int beyond a
// float's range. Whether the value suits its use is the caller's to check.
bool seconds_from_python(PyObject* value, const char* name, const char* type_error, std::optional<double>& out);

template <class T>
using Work = net::awaitable<Outcome<T>>;

// A connect() of either API, its arguments converted: the work, and where it will run. The
// session's place on a worker is taken only by `executor` (called once the call is sure to go
// ahead), before the work starts there and hands the place to the session.
struct ConnectCall {
    Work<std::shared_ptr<Connection>> work;
    std::shared_ptr<halcyx::WorkerPlace> place;
    auto executor() const {
        return [place = place] {
            auto chosen = halcyx::place_session();
            *place = std::move(chosen.place);
            return chosen.executor;
        };
    }
};
// Null with a Python error set (TypeError, or ValueError for keepalive values) when an argument
// cannot be used.
std::optional<ConnectCall> connect_call(PyObject* url, PyObject* auth_token, PyObject* description,
                                        PyObject* ping_interval, PyObject* ping_timeout, PyObject* open_timeout,
                                        PyObject* max_in_flight);

// The close_code and close_reason properties, the same in both connection classes.
PyObject* get_close_code(PyObject* self, void*);
PyObject* get_close_reason(PyObject* self, void*);
inline constexpr PyGetSetDef close_code_getset = {
    "close_code", get_close_code, nullptr,
    "The code of the close frame with which the gateway ended the session (1005 for a frame\n"
    "without one); None while the session is open, and when it ended without a close frame.",
    nullptr};
inline constexpr PyGetSetDef close_reason_getset = {
    "close_reason", get_close_reason, nullptr, "The reason text of that close frame; None when close_code is None.",
    nullptr};

struct Nothing {};

// A library operation's outcome as the bridge takes it. An operation with a value already ends
// with one (its result type is the bridge's), so this serves operations that end with none.
template <class T>
Work<T> outcome_of(net::awaitable<halcyx::Result<T, halcyx::HalcyxError>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return halcyx::fail(std::move(r).error());
    co_return std::move(r).value();
}

inline Work<Nothing> outcome_of(net::awaitable<halcyx::Result<void, halcyx::HalcyxError>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return halcyx::fail(std::move(r).error());
    co_return Nothing{};
}

}  // namespace pyhalcyx
