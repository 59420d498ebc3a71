// Typed records: any JSON as the data of a reply, decoded by each of the four operations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graphql/mutations/manually_trigger_script.hpp"
#include "graphql/mutations/play_sequence.hpp"
#include "graphql/mutations/post_message.hpp"
#include "graphql/queries/basic_system_info.hpp"
#include "json/reader.hpp"

namespace {
template <class Q>
void decode_as(const halcyx::json::Value& data) {
    halcyx::graphql::RawResponse raw;
    raw.data = data;
    typename Q::Variables variables{};
    halcyx::graphql::QueryOperation<Q> op(std::move(variables));
    auto typed = op.decode(raw);
    if (!typed && typed.error().message.empty()) __builtin_trap();  // a failure always says why
    // With GraphQL errors beside it, data that does not fit gives way to them: never a failure,
    // and the data is kept exactly when it decodes on its own.
    raw.errors = std::vector<halcyx::graphql::GraphQLError>{{"denied", std::nullopt, std::nullopt, std::nullopt}};
    auto with_errors = op.decode(std::move(raw));
    if (!with_errors || !with_errors->errors || with_errors->data.has_value() != typed.has_value()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = halcyx::json::read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    using namespace halcyx::graphql;
    decode_as<queries::BasicSystemInfo>(*value);
    decode_as<mutations::ManuallyTriggerScript>(*value);
    decode_as<mutations::PlaySequence>(*value);
    decode_as<mutations::PostMessage>(*value);
    return 0;
}
