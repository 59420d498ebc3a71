// The library's entry point: open a session to a gateway and get the facade over it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "error.hpp"
#include "halcyx.hpp"
#include "result.hpp"

namespace halcyx {

// Must run on a worker of the runtime: the session lives there. Run it on the executor of a
// place_session() and hand over the place, so the worker counts the session while it is open.
// Without keepalive the session has no timers at all (an open_timeout bounds the opening only).
net::awaitable<Result<Halcyx, HalcyxError>> connect(std::string url, std::string auth_token,
                                                    std::optional<std::string> description,
                                                    client::SessionOptions options = {}, WorkerPlace place = {});

}  // namespace halcyx
