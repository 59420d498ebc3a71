// The Python connection object and the helpers its methods share: argument texts, and running
// a facade operation under the connection's fair async mutex.
#pragma once

#include <Python.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "bridge.hpp"
#include "halcyx.hpp"

namespace pyhalcyx {

// What a Python Halcyx object shares with every operation in flight.
struct Connection {
    explicit Connection(halcyx::Halcyx f) : facade(std::move(f)) {}
    halcyx::AsyncMutex mutex;
    halcyx::Halcyx facade;
};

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

// Waits for the connection's mutex, then runs op(facade) holding it. A cancelled wait gives
// up its place; the mutex is released before the outcome goes to the loop.
template <class T, class Op>
Work<T> locked(std::shared_ptr<Connection> c, Op op) {
    auto [ec] = co_await c->mutex.async_lock(net::as_tuple(net::use_awaitable));
    if (ec) co_return halcyx::fail(halcyx::HalcyxError::generic("operation cancelled", halcyx::HalcyxError::Kind::NoResponse));
    halcyx::AsyncLockGuard guard(c->mutex);
    co_return co_await op(c->facade);
}

// A library result as the bridge takes it.
template <class T>
Outcome<T> outcome_of(halcyx::Result<T, halcyx::HalcyxError> r) {
    if (!r) return halcyx::fail(std::move(r).error());
    return std::move(r).value();
}

}  // namespace pyhalcyx
