// The raw query: any document through, the response back as received.
#include "halcyx.hpp"

namespace halcyx {

namespace {

// The reply as it came: GraphQL errors are part of the answer here, not a failure.
Result<graphql::RawResponse, HalcyxError> as_received(graphql::RawResponse& raw) {
    Result<graphql::RawResponse, HalcyxError> out(std::move(raw));
    raw.data.reset();  // nothing is left to free
    return out;
}

}  // namespace

net::awaitable<Result<graphql::RawResponse, HalcyxError>> Halcyx::query(std::string document,
                                                                        std::optional<json::Value> variables,
                                                                        protocol::DataForm data_form,
                                                                        client::Turn turn) {
    return query_as<graphql::RawResponse>(std::move(document), std::move(variables), data_form, &as_received,
                                          std::move(turn));
}

}  // namespace halcyx
