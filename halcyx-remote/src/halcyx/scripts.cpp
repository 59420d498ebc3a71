// Scripts and messages: start, stop, post.
#include "graphql/mutations/manually_trigger_script.hpp"
#include "graphql/mutations/post_message.hpp"
#include "halcyx.hpp"

namespace halcyx {

namespace mts = graphql::mutations::manually_trigger_script;

namespace {
ScriptStatus to_domain(const mts::ScriptStatus& status) {
    switch (status.kind) {
    case mts::ScriptStatus::Kind::LOADED: return ScriptStatus::LOADED;
    case mts::ScriptStatus::Kind::RUNNING: return ScriptStatus::RUNNING;
    case mts::ScriptStatus::Kind::ERROR:
    case mts::ScriptStatus::Kind::Other: break;
    }
    return ScriptStatus::ERROR;
}
}  // namespace

net::awaitable<Result<Script, HalcyxError>> Halcyx::trigger_script(mts::ScriptTriggerAction action,
                                                                   std::string script_path) {
    using graphql::mutations::ManuallyTriggerScript;
    mts::Variables variables{mts::ScriptTriggerInput{std::move(action), std::move(script_path)}};
    auto response = co_await run<ManuallyTriggerScript>(std::move(variables));
    if (!response) co_return fail(std::move(response).error());
    if (!response->data) co_return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    auto& script = response->data->manually_trigger_script.script;
    if (!script) co_return fail(HalcyxError::generic("GraphQL response contained no script object", HalcyxError::Kind::NoData));
    Script result;
    if (script->status) result.status = to_domain(*script->status);
    co_return result;
}

net::awaitable<Result<Script, HalcyxError>> Halcyx::start_script(std::string script_path) {
    return trigger_script({mts::ScriptTriggerAction::Kind::START, {}}, std::move(script_path));
}

net::awaitable<Result<Script, HalcyxError>> Halcyx::stop_script(std::string script_path) {
    return trigger_script({mts::ScriptTriggerAction::Kind::STOP, {}}, std::move(script_path));
}

net::awaitable<Result<void, HalcyxError>> Halcyx::post_message(std::string channel, json::Value message) {
    namespace pm = graphql::mutations::post_message;
    pm::Variables variables{pm::PostMessageInput{std::move(channel), std::move(message)}};
    auto response = co_await run<graphql::mutations::PostMessage>(std::move(variables));
    if (!response) co_return fail(std::move(response).error());
    co_return Result<void, HalcyxError>();
}

}  // namespace halcyx
