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

template <class T>
using Work = net::awaitable<Outcome<T>>;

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
