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
// result is ready, and must run on the facade's executor. An operation given a turn waits for a
// place there first, and holds it until its result is ready: then operations may share the
// facade (see Connection).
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
        protocol::DataForm data_form = protocol::DataForm::Value, client::Turn turn = {});
    // The same, the reply made into the caller's result by `decode` (GraphQL errors are part of
    // the reply here, not a failure).
    template <class T>
    net::awaitable<Result<T, HalcyxError>> query_as(std::string document, std::optional<json::Value> variables,
                                                    protocol::DataForm data_form, client::Decoder<T> decode,
                                                    client::Turn turn = {}) {
        client::Request request{{}, std::move(document), variables ? std::move(*variables) : json::Value(nullptr),
                                data_form};
        return client.exchange<T>(std::move(turn), std::move(request), decode);
    }
    // halcyx/system
    net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> query_basic_system_info(client::Turn turn = {});
    // halcyx/scripts
    net::awaitable<Result<Script, HalcyxError>> start_script(std::string script_path, client::Turn turn = {});
    net::awaitable<Result<Script, HalcyxError>> stop_script(std::string script_path, client::Turn turn = {});
    net::awaitable<Result<void, HalcyxError>> post_message(std::string channel, json::Value message,
                                                           client::Turn turn = {});
    // halcyx/sequences
    net::awaitable<Result<PlayingSequence, HalcyxError>> play_sequence(std::string project_path,
                                                                       client::Turn turn = {});

private:
    net::awaitable<Result<Script, HalcyxError>> trigger_script(
        graphql::mutations::manually_trigger_script::ScriptTriggerAction action, std::string script_path,
        client::Turn turn);

    client::GatewayGraphQLClient client;
};

// The request of a typed operation Q.
template <class Q>
client::Request typed_request(typename Q::Variables variables) {
    graphql::QueryOperation<Q> operation(std::move(variables));
    return client::Request{Q::document, {}, operation.get_variables(), protocol::DataForm::Value};
}

// The typed response of Q: a reply that does not fit fails as a decode error, and GraphQL
// errors come before any data.
template <class Q>
Result<typename graphql::QueryOperation<Q>::Response, HalcyxError> typed_response(graphql::RawResponse& raw) {
    auto decoded = graphql::QueryOperation<Q>::decode_response(std::move(raw));
    if (!decoded) return fail(HalcyxError(client::Error::decode(std::move(decoded).error().message)));
    if (decoded->errors) return fail(HalcyxError::GraphQLErrors{std::move(*decoded->errors)});
    return std::move(decoded).value();
}

inline constexpr std::string_view no_data_text = "GraphQL response contained no data";

}  // namespace halcyx
