// The raw query: any document through, the response back as received.
#include "halcyx.hpp"

namespace halcyx {

net::awaitable<Result<graphql::RawResponse, HalcyxError>> Halcyx::query(std::string document,
                                                                        std::optional<json::Value> variables,
                                                                        protocol::DataForm data_form) {
    json::Value sent = variables ? std::move(*variables) : json::Value(nullptr);
    auto pending = co_await client.generic_graphql_query(std::move(document), std::move(sent), data_form);
    if (!pending) co_return fail(HalcyxError(pending.error()));
    auto response = co_await std::move(pending->result);
    if (!response) co_return fail(HalcyxError(response.error()));
    // GraphQL errors are part of the answer here, not a failure.
    co_return std::move(response).value();
}

}  // namespace halcyx
