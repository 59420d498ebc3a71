// A connection to a remote system as its users hold it: the facade behind a fair async mutex,
// so that its operations run one at a time, each from its first step until its result is ready,
// in the order they asked. Copies share one connection; the session ends with the last copy
// and the last operation in flight.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "halcyx.hpp"
#include "result.hpp"

namespace halcyx {

class Connection {
public:
    // Up to `max_in_flight` operations run at once (each holding a place from its first step
    // until its result is ready); with 1, one at a time.
    explicit Connection(Halcyx facade, std::size_t max_in_flight = 1);

    // The executor of the session: every operation must run there.
    const Executor& get_executor() const;

    // Starts ending the session now, from any thread, without waiting for the lock: the
    // operation waiting for its reply fails with "unknown: no response", operations waiting for
    // the lock and every later one with "message sending error, reason: send failed because
    // receiver is gone". A close frame (1000) goes out and the gateway's is awaited for up to
    // client::close_timeout before TCP is closed. Does nothing more on a session that is
    // closing or has ended.
    void close() const;
    // Completes once the session is over, however it ended (run it on the executor); it keeps
    // the connection alive meanwhile. Cancelling the wait does not affect the session.
    net::awaitable<void> ended() const;
    // True from the moment close() is called or the session ends for any other reason (the
    // gateway closed or broke it, a transport failure, a keepalive timeout).
    bool closed() const;
    // The close frame that ended the session, once it has ended by one (see
    // client::GatewayGraphQLClient::close_frame).
    std::optional<client::CloseFrame> close_frame() const;

    // Any GraphQL document. The variables text is read at once, so a text that is not JSON fails
    // here and nothing is sent; the operation yields the JSON text {"data":...,"errors":...} of
    // the response, GraphQL errors included.
    Result<net::awaitable<Result<std::string, HalcyxError>>, HalcyxError> query(
        std::string document, std::optional<std::string_view> variables_json) const;
    // Any GraphQL document, the variables already a value: the operation yields the response's
    // data on a tape (members in arrival order, integers of any size exact). GraphQL errors fail
    // it (kind GraphQL, with the data that came with them); a reply with neither errors nor
    // data fails with kind NoData.
    net::awaitable<Result<json::Tape, HalcyxError>> query_data(std::string document,
                                                               std::optional<json::Value> variables) const;
    net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> query_system_info() const;
    net::awaitable<Result<Script, HalcyxError>> start_script(std::string script_path) const;
    net::awaitable<Result<Script, HalcyxError>> stop_script(std::string script_path) const;
    // The message text is read when the operation runs, before it waits for its turn: a text that
    // is not JSON fails without waiting or sending.
    net::awaitable<Result<void, HalcyxError>> post_message(std::string channel, std::string message_json) const;
    net::awaitable<Result<PlayingSequence, HalcyxError>> play_sequence(std::string project_path) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halcyx
