// The gateway client: one WebSocket session to the gateway, its sender and receiver loops, and
// requests matched to replies by request id. Beast stays inside client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async.hpp"
#include "error.hpp"
#include "graphql.hpp"
#include "json/value.hpp"
#include "protocol.hpp"
#include "result.hpp"
#include "runtime_spawner.hpp"

namespace halcyx::client {

class Error {
public:
    enum class Kind { Unknown, Close, Decode, Send, SenderShutdown, BinaryMessagesNotSupported, GatewayError, Internal };

    static Error unknown(std::string t) { return {Kind::Unknown, std::move(t)}; }
    static Error close(std::string t) { return {Kind::Close, std::move(t)}; }
    static Error decode(std::string t) { return {Kind::Decode, std::move(t)}; }
    static Error send(std::string t) { return {Kind::Send, std::move(t)}; }
    static Error sender_shutdown(std::string t) { return {Kind::SenderShutdown, std::move(t)}; }
    static Error binary_messages_not_supported() { return {Kind::BinaryMessagesNotSupported, {}}; }
    static Error gateway_error(std::string t) { return {Kind::GatewayError, std::move(t)}; }
    // The client itself failed (out of memory): the text is all the caller is told.
    static Error internal(std::string t) { return {Kind::Internal, std::move(t)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // The text users read, e.g. "unknown: no response".
    std::string display() const;
    // Variant name and quoted text, e.g. Decode("Received message for unknown request").
    std::string debug() const;

    // Every client failure reaches facade callers as a generic error with the display text,
    // its kind telling what became of the request.
    operator HalcyxError() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

// A reply item: the GraphQL response, the gateway's own error text, or why the reply could not
// be read.
using ReplyItem = std::variant<graphql::RawResponse, std::string, Error>;
using Reply = ReplyChannel<ReplyItem>;

template <class Op>
struct PendingGraphQLRequest {
    std::uint64_t id;
    net::awaitable<Result<typename Op::Response, Error>> result;
};

struct PendingGenericGraphQLRequest {
    std::uint64_t id;
    net::awaitable<Result<graphql::RawResponse, Error>> result;
};

// The shortest keepalive interval a session takes.
inline constexpr double min_ping_interval_seconds = 0.01;

// Keepalive of a session: whenever nothing has arrived for `interval`, the client sends a ping;
// if then nothing at all arrives within `timeout`, the session ends as a lost one.
struct KeepAlive {
    std::chrono::steady_clock::duration interval;
    std::chrono::steady_clock::duration timeout;

    // From seconds as users write them: no interval means no keepalive; no timeout means the
    // interval. A value that is zero, negative, NaN or infinite, or a timeout without an
    // interval, gives the text of the error; values beyond a few decades are capped.
    static Result<std::optional<KeepAlive>, std::string> from_seconds(std::optional<double> interval,
                                                                     std::optional<double> timeout);
};

// How a session is opened and kept: keepalive (none: no pings) and a bound on the TCP connect
// and opening handshake together (none: as long as they take).
struct SessionOptions {
    std::optional<KeepAlive> keepalive;
    std::optional<std::chrono::steady_clock::duration> open_timeout;
};

// The close frame the gateway sent to end a session: its code (1005 when the frame had none)
// and reason.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
};

// At most this much of a refused opening handshake's body is kept for the error.
inline constexpr std::size_t max_refusal_body = 4096;

// How long a close waits for the gateway's close frame (and the end of TCP) after sending its
// own, before it cuts TCP.
inline constexpr std::chrono::milliseconds close_timeout{1000};

// Ids of requests whose callers gave up (cancelled, timed out) after their envelopes left: a
// late reply to one of them is dropped, while a reply to an id never issued still ends the
// session. Kept as runs of consecutive ids, since callers that give up usually do so one
// request after another (a gateway that stopped answering): a long show with many of them holds
// a few bytes per run, and looking one up stays a binary search.
class AbandonedIds {
public:
    void add(std::uint64_t id);
    // True, and forgets the id, if it was abandoned.
    bool take(std::uint64_t id);
    std::size_t runs() const { return runs_.size(); }

private:
    struct Run {
        std::uint64_t first;
        std::uint64_t count;
    };
    std::vector<Run> runs_;  // ascending, disjoint and never adjacent
};

struct ClientInner;
struct Session;

// What a request asks of the gateway: a document (one fixed in the module, or one the caller
// gave), its variables, and the form the reply's data should take.
struct Request {
    std::string_view fixed_document;
    std::string document;  // the caller's own; when empty, the fixed one is sent
    json::Value variables;
    protocol::DataForm data_form = protocol::DataForm::Value;

    std::string_view text() const { return document.empty() ? fixed_document : std::string_view(document); }
};

// What a request waits for before its first step, and what it keeps alive until its outcome
// exists: the places of the operations that share the session (none when the caller has the
// client to itself), and their owner.
struct Turn {
    AsyncMutex* places = nullptr;
    std::shared_ptr<const void> owner;
};

// Turns a reply into the request's outcome, on the session's worker, while the request still
// holds its place.
template <class T>
using Decoder = Result<T, HalcyxError> (*)(graphql::RawResponse&);

// One open gateway session. Not copyable; its request operations must run on its executor
// (the worker the session lives on), one first phase at a time.
class GatewayGraphQLClient {
public:
    GatewayGraphQLClient(std::shared_ptr<ClientInner> inner, std::shared_ptr<Session> session,
                         std::string auth_token);
    GatewayGraphQLClient(GatewayGraphQLClient&&) noexcept;
    GatewayGraphQLClient& operator=(GatewayGraphQLClient&&) noexcept;
    ~GatewayGraphQLClient();

    const Executor& get_executor() const;

    // Starts ending the session, from any thread, and returns at once: a request waiting for
    // its reply ends with "no response", later ones fail to queue; a close frame (1000) goes
    // out and the gateway's is awaited for up to close_timeout, then TCP is closed. Does
    // nothing more on a session that is ending or has ended.
    void close() const;
    // True once the session has ended or begun to end, for any reason: requests can no longer
    // be sent.
    bool closed() const;
    // The gateway's close frame, once the session has ended or begun to end by one; nothing
    // while it is open or when it ended without one. Any thread.
    std::optional<CloseFrame> close_frame() const;
    // Completes once the session is over: its loops have ended and TCP is closed. Runs on the
    // session's executor; cancelling the wait does not affect the session.
    net::awaitable<void> ended() const;

    template <graphql::GraphQLOperation Op>
    net::awaitable<Result<PendingGraphQLRequest<Op>, Error>> graphql_query(Op operation) {
        auto submitted = co_await first_phase(operation.get_document(), operation.get_variables());
        if (!submitted) co_return fail(std::move(submitted).error());
        auto id = submitted->id;
        auto result = await_typed<Op>(Slot(session, id), std::move(submitted->receiver), std::move(operation));
        PendingGraphQLRequest<Op> pending{id, std::move(result)};
        co_return pending;
    }

    // A request from its first step to its outcome, all in one coroutine on the session's worker:
    // it waits for its turn (at once when a place is free), takes the next id, registers its
    // reply slot, hands the envelope to the sender (waiting only while the sender's queue is
    // full), awaits the reply and decodes it, holding its place until the outcome exists. A
    // caller that gives up while its envelope is out withdraws the slot: the late reply is
    // dropped, never given to another request.
    template <class T>
    net::awaitable<Result<T, HalcyxError>> exchange(Turn turn, Request request, Decoder<T> decode) {
        if (turn.places && !turn.places->try_lock()) {
            auto [ec] = co_await turn.places->async_lock(net::awaited);
            if (ec) co_return fail(HalcyxError::generic(std::string(cancelled_text)));
        }
        std::optional<AsyncLockGuard> place;
        if (turn.places) place.emplace(*turn.places);
        auto submitted = submit(request.text(), std::move(request.variables), request.data_form);
        if (!submitted) co_return fail(HalcyxError(submitted.error()));
        if (submitted->unsent) {
            auto queued = co_await queue_when_room(submitted->id, std::move(*submitted->unsent));
            if (!queued) co_return fail(HalcyxError(queued.error()));
        }
        Slot slot(session, submitted->id);
        auto reply = reply_of(co_await submitted->receiver.async_receive(net::deferred));
        if (!reply) co_return fail(HalcyxError(reply.error()));
        auto outcome = decode(*reply);
        // A large reply read as values takes a while to free: the worker does it once the
        // outcome is on its way.
        if (request.data_form != protocol::DataForm::Value && reply->data) release_later(std::move(reply->data));
        co_return outcome;
    }

    // With DataForm::Text, the response's data comes as its JSON text (RawResponse::data_text)
    // whenever the reply can be read that way, which costs far less than a value for large data;
    // with DataForm::Tape, on a tape (RawResponse::data_tape), as cheaply.
    net::awaitable<Result<PendingGenericGraphQLRequest, Error>> generic_graphql_query(
        std::string document, json::Value variables, protocol::DataForm data_form = protocol::DataForm::Value);

private:
    // The first phase as far as it goes without waiting: a fresh id, the reply slot registered,
    // the envelope queued, or handed back as `unsent` when the queue has no room.
    struct Submitted {
        std::uint64_t id;
        Reply::Receiver receiver;
        std::optional<protocol::EncodedEnvelope> unsent;
    };
    Result<Submitted, Error> submit(std::string_view document, json::Value variables,
                                    protocol::DataForm data_form = protocol::DataForm::Value);
    // The rest of the first phase when the queue was full: waits for room. A request whose
    // envelope cannot be queued withdraws its slot.
    net::awaitable<Result<void, Error>> queue_when_room(std::uint64_t id, protocol::EncodedEnvelope envelope);
    // The whole first phase of the two-phase requests: submitted, and queued once there is room.
    // (exchange does the same steps inline, sparing a coroutine frame per request.)
    net::awaitable<Result<Submitted, Error>> first_phase(std::string_view document, json::Value variables,
                                                         protocol::DataForm data_form = protocol::DataForm::Value);

    // A request's registration while its caller waits for the reply: a caller that gives up
    // first withdraws the request's slot, leaving the id among the abandoned.
    class Slot {
    public:
        Slot(std::shared_ptr<Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
        Slot(Slot&& other) noexcept : session_(std::move(other.session_)), id_(other.id_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<Session> session_;
        std::uint64_t id_;
    };

    // Frees the value on the session's worker, after whatever runs now.
    void release_later(std::optional<json::Value> value) const;

    // The reply item as the request's outcome: the response, or why there is none.
    static Result<graphql::RawResponse, Error> reply_of(std::optional<ReplyItem> item);

    // The second phase. The slot is held (in the frame) until the reply came or the caller gave up.
    template <class Op>
    static net::awaitable<Result<typename Op::Response, Error>> await_typed(Slot, Reply::Receiver receiver,
                                                                           Op operation) {
        auto raw = reply_of(co_await receiver.async_receive(net::use_awaitable));
        if (!raw) co_return fail(std::move(raw).error());
        auto decoded = operation.decode(std::move(raw).value());
        if (!decoded) co_return fail(Error::decode(std::move(decoded).error().message));
        co_return std::move(decoded).value();
    }

    std::shared_ptr<ClientInner> inner;
    std::shared_ptr<Session> session;
    std::uint64_t next_request_id = 0;
    std::string auth_token;
};

class GatewayGraphQLClientBuilder {
public:
    // Opens the session. Must run on a worker of the runtime: the session's loops run there.
    // The session counts in `place` (see place_session) until it closes.
    net::awaitable<Result<GatewayGraphQLClient, HalcyxError>> build(
        std::string url, std::string auth_token, std::optional<std::string> description,
        SessionOptions options = {}, WorkerPlace place = {}) &&;
};

// Inbound-message limit of a session.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;

}  // namespace halcyx::client
