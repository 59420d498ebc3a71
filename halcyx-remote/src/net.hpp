// Asio as this library uses it. Every session, its timers and its coroutines live on one worker
// of the runtime, an io_context run by one thread, so they all take that io_context's executor
// type: concrete, where Asio's default (any_io_executor) would box every handler it is given.
// `net::` names Asio itself, except for the few names below, which bind that executor type.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halcyx {

namespace net {
using namespace boost::asio;

using Executor = boost::asio::io_context::executor_type;

// A name declared here hides Asio's own of that name in qualified lookup (net::awaitable).
template <class T = void>
using awaitable = boost::asio::awaitable<T, Executor>;
inline constexpr boost::asio::use_awaitable_t<Executor> use_awaitable{};
// An asynchronous operation awaited as it is, inside the awaiting coroutine: no coroutine frame
// of its own, where use_awaitable makes one for every operation. Coroutines on the hot path
// await their operations this way.
inline constexpr auto awaited = boost::asio::as_tuple(boost::asio::deferred);
using steady_timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                       boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
}  // namespace net

using net::Executor;
using boost::system::error_code;

}  // namespace halcyx
