// Reading the remote system's identity.
#include "graphql/queries/basic_system_info.hpp"
#include "halcyx.hpp"

namespace halcyx {

net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> Halcyx::query_basic_system_info() {
    using graphql::queries::BasicSystemInfo;
    BasicSystemInfo::Variables variables;
    auto response = co_await run<BasicSystemInfo>(variables);
    if (!response) co_return fail(std::move(response).error());
    if (!response->data) co_return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    auto& system = response->data->system;
    co_return HalcyxSystemInfo{std::move(system.serial), std::move(system.version), std::move(system.name)};
}

}  // namespace halcyx
