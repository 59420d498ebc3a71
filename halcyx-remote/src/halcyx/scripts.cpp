// Scripts and messages: start, stop, post.
#include "graphql/mutations/manually_trigger_script.hpp"
#include "graphql/mutations/post_message.hpp"
#include "halcyx.hpp"

namespace halcyx {

namespace mts = graphql::mutations::manually_trigger_script;

namespace {
// The domain type has only LOADED, RUNNING and ERROR, so ERROR and any unknown text both become
// ERROR.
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

namespace {

using graphql::mutations::ManuallyTriggerScript;
using graphql::mutations::PostMessage;

// Checks in order: a decode error or GraphQL errors from typed_response, then missing data, then a
// null script, each as its own failure; only then is the status mapped.
Result<Script, HalcyxError> script_of(graphql::RawResponse& raw) {
    auto response = typed_response<ManuallyTriggerScript>(raw);
    if (!response) return fail(std::move(response).error());
    // Reaching here means the reply had no errors member, since typed_response fails on any errors
    // list, even an empty one.
    if (!response->data) return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    auto& script = response->data->manually_trigger_script.script;
    if (!script) return fail(HalcyxError::generic("GraphQL response contained no script object", HalcyxError::Kind::NoData));
    Script result;
    // Without a status the result keeps Script's default status.
    if (script->status) result.status = to_domain(*script->status);
    return result;
}

// The mutation selects nothing, so only a failure matters; the decoded data is dropped.
Result<void, HalcyxError> posted(graphql::RawResponse& raw) {
    auto response = typed_response<PostMessage>(raw);
    if (!response) return fail(std::move(response).error());
    return {};
}

}  // namespace

// Wraps action and path into the mutation's variables and sends them as a typed request; the
// gateway's reply comes back through script_of.
net::awaitable<Result<Script, HalcyxError>> Halcyx::trigger_script(mts::ScriptTriggerAction action,
                                                                   std::string script_path, client::Turn turn) {
    mts::Variables variables{mts::ScriptTriggerInput{std::move(action), std::move(script_path)}};
    return client.exchange<Script>(std::move(turn), typed_request<ManuallyTriggerScript>(std::move(variables)),
                                   &script_of);
}

net::awaitable<Result<Script, HalcyxError>> Halcyx::start_script(std::string script_path, client::Turn turn) {
    // START carries an empty other, so the action's text is fixed.
    return trigger_script({mts::ScriptTriggerAction::Kind::START, {}}, std::move(script_path), std::move(turn));
}

net::awaitable<Result<Script, HalcyxError>> Halcyx::stop_script(std::string script_path, client::Turn turn) {
    return trigger_script({mts::ScriptTriggerAction::Kind::STOP, {}}, std::move(script_path), std::move(turn));
}

net::awaitable<Result<void, HalcyxError>> Halcyx::post_message(std::string channel, json::Value message,
                                                               client::Turn turn) {
    namespace pm = graphql::mutations::post_message;
    pm::Variables variables{pm::PostMessageInput{std::move(channel), std::move(message)}};
    // Takes the same turn and exchange path as the script calls, with posted as the decoder.
    return client.exchange<void>(std::move(turn), typed_request<PostMessage>(std::move(variables)), &posted);
}

}  // namespace halcyx
