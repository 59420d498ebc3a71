// The facade: the remote system's functions in domain terms over one gateway session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "client.hpp"
#include "error.hpp"
#include "graphql.hpp"
#include "graphql/mutations/manually_trigger_script.hpp"
#include "halcyx/scripts.hpp"
#include "halcyx/sequences.hpp"
#include "halcyx/system.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace halcyx {

// One operation at a time: each borrows the facade exclusively from its first step until its
// result is ready, and must run on the facade's executor.
class Halcyx {
public:
    explicit Halcyx(client::GatewayGraphQLClient c) : client(std::move(c)) {}

    const Executor& get_executor() const { return client.get_executor(); }

    // The session's lifecycle (see GatewayGraphQLClient): safe beside a running operation.
    void close() const { client.close(); }
    bool closed() const { return client.closed(); }
    std::optional<client::CloseFrame> close_frame() const { return client.close_frame(); }
    net::awaitable<void> ended() const { return client.ended(); }

    // halcyx/generic. The data comes in the form asked for (RawResponse::data_text or
    // data_tape) where the reply allows, else as a value.
    net::awaitable<Result<graphql::RawResponse, HalcyxError>> query(
        std::string document, std::optional<json::Value> variables,
        protocol::DataForm data_form = protocol::DataForm::Value);
    // halcyx/system
    net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> query_basic_system_info();
    // halcyx/scripts
    net::awaitable<Result<Script, HalcyxError>> start_script(std::string script_path);
    net::awaitable<Result<Script, HalcyxError>> stop_script(std::string script_path);
    net::awaitable<Result<void, HalcyxError>> post_message(std::string channel, json::Value message);
    // halcyx/sequences
    net::awaitable<Result<PlayingSequence, HalcyxError>> play_sequence(std::string project_path);

private:
    // Sends a typed operation and waits for its typed response; GraphQL errors come first.
    template <class Q>
    net::awaitable<Result<typename graphql::QueryOperation<Q>::Response, HalcyxError>> run(
        typename Q::Variables variables);

    net::awaitable<Result<Script, HalcyxError>> trigger_script(
        graphql::mutations::manually_trigger_script::ScriptTriggerAction action, std::string script_path);

    client::GatewayGraphQLClient client;
};

template <class Q>
net::awaitable<Result<typename graphql::QueryOperation<Q>::Response, HalcyxError>> Halcyx::run(
    typename Q::Variables variables) {
    // A named operation: a temporary passed straight into a coroutine can be destroyed twice
    // by GCC 12.
    graphql::QueryOperation<Q> operation(std::move(variables));
    auto pending = co_await client.graphql_query(std::move(operation));
    if (!pending) co_return fail(HalcyxError(pending.error()));
    auto response = co_await std::move(pending->result);
    if (!response) co_return fail(HalcyxError(response.error()));
    if (response->errors) co_return fail(HalcyxError::GraphQLErrors{std::move(*response->errors)});
    co_return std::move(response).value();
}

inline constexpr std::string_view no_data_text = "GraphQL response contained no data";

}  // namespace halcyx
