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
    auto typed = op.decode(std::move(raw));
    if (!typed && typed.error().message.empty()) __builtin_trap();  // a failure always says why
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
