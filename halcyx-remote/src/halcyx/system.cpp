// Reading the remote system's identity.
#include "graphql/queries/basic_system_info.hpp"
#include "halcyx.hpp"

namespace halcyx {

namespace {

using graphql::queries::BasicSystemInfo;

// Reads the raw reply to a BasicSystemInfo query into serial, version and name, moved out of the
// typed response. A typing failure is passed on, and a reply without data becomes a NoData error.
Result<HalcyxSystemInfo, HalcyxError> system_info_of(graphql::RawResponse& raw) {
    auto response = typed_response<BasicSystemInfo>(raw);
    if (!response) return fail(std::move(response).error());
    if (!response->data) return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    auto& system = response->data->system;
    return HalcyxSystemInfo{std::move(system.serial), std::move(system.version), std::move(system.name)};
}

}  // namespace

net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> Halcyx::query_basic_system_info(client::Turn turn) {
    // The query is sent with default-built variables, and system_info_of reads the reply.
    return client.exchange<HalcyxSystemInfo>(std::move(turn), typed_request<BasicSystemInfo>({}), &system_info_of);
}

}  // namespace halcyx
