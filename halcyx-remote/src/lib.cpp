// Library-level connect.
#include "lib.hpp"

namespace halcyx {

// Builds the gateway client from all five arguments, each moved in, and wraps it in the Halcyx
// facade.
net::awaitable<Result<Halcyx, HalcyxError>> connect(std::string url, std::string auth_token,
                                                    std::optional<std::string> description,
                                                    client::SessionOptions options, WorkerPlace place) {
    auto built = co_await client::GatewayGraphQLClientBuilder().build(std::move(url), std::move(auth_token),
                                                                    std::move(description), std::move(options),
                                                                    std::move(place));
    // The build's error is moved into fail(), so it reaches the caller unchanged as this result's
    // error.
    if (!built) co_return fail(std::move(built).error());
    co_return Halcyx(std::move(built).value());
}

}  // namespace halcyx
