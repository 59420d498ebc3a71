// The gateway session over Beast: opening handshake, the sender and receiver loops, reply
// routing, and the first phase of every request.
#include "client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "halcyx/session.hpp"
#include "json/debug.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace halcyx::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view target = "halcyx_remote::client";
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string Error::display() const {
    switch (kind_) {
    case Kind::Unknown: return "unknown: " + text_;
    case Kind::Close: return "got close frame, reason: " + text_;
    case Kind::Decode: return "message decode error, reason: " + text_;
    case Kind::Send: return "message sending error, reason: " + text_;
    case Kind::SenderShutdown: return "sender shutdown error, reason: " + text_;
    case Kind::BinaryMessagesNotSupported: return "binary messages not yet supported";
    // The gateway's own words: escaped like every other text it supplies, so that controls or
    // reordering marks in it cannot forge lines in a log or a terminal.
    case Kind::GatewayError: return json::escaped(text_);
    case Kind::Internal: return text_;
    }
    return text_;
}

// What the failure means for the caller. Only Unknown, Decode, Send, GatewayError and Internal reach a
// request; the others end the session and show in its warn record.
Error::operator HalcyxError() const {
    using K = HalcyxError::Kind;
    switch (kind_) {
    case Kind::Decode: return HalcyxError::generic(display(), K::Decode);
    case Kind::Send: return HalcyxError::generic(display(), K::SessionLost);
    case Kind::GatewayError: return HalcyxError::generic(display(), K::Gateway);
    case Kind::Internal: return HalcyxError::generic(display(), K::Internal);
    case Kind::Unknown:
    case Kind::Close:
    case Kind::SenderShutdown:
    case Kind::BinaryMessagesNotSupported: break;
    }
    return HalcyxError::generic(display(), K::NoResponse);
}

std::string Error::debug() const {
    static constexpr std::string_view names[] = {"Unknown", "Close", "Decode", "Send", "SenderShutdown",
                                                 "BinaryMessagesNotSupported", "GatewayError", "Internal"};
    std::string out(names[static_cast<int>(kind_)]);
    if (kind_ == Kind::BinaryMessagesNotSupported) return out;
    out += '(';
    json::debug_quote(out, text_);
    out += ')';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Abandoned requests

void AbandonedIds::add(std::uint64_t id) {
    auto next = std::upper_bound(runs_.begin(), runs_.end(), id, [](std::uint64_t v, const Run& r) { return v < r.first; });
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (id - prev->first < prev->count) return;  // already there
        if (id - prev->first == prev->count) {
            ++prev->count;
            if (next != runs_.end() && next->first == id + 1) {
                prev->count += next->count;
                runs_.erase(next);
            }
            return;
        }
    }
    if (next != runs_.end() && next->first == id + 1) {
        --next->first;
        ++next->count;
        return;
    }
    runs_.insert(next, Run{id, 1});
}

bool AbandonedIds::take(std::uint64_t id) {
    auto next = std::upper_bound(runs_.begin(), runs_.end(), id, [](std::uint64_t v, const Run& r) { return v < r.first; });
    if (next == runs_.begin()) return false;
    auto run = std::prev(next);
    std::uint64_t offset = id - run->first;
    if (offset >= run->count) return false;
    if (run->count == 1) {
        runs_.erase(run);
    } else if (offset == 0) {
        ++run->first;
        --run->count;
    } else if (offset == run->count - 1) {
        --run->count;
    } else {
        Run tail{id + 1, run->count - offset - 1};
        run->count = offset;
        runs_.insert(next, tail);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Session state

namespace {

constexpr std::string_view queue_closed_text = "send failed because receiver is gone";

// One outbound WebSocket text message; the token's place is kept so diagnostics can hide it.
struct OutboundMessage {
    protocol::EncodedEnvelope envelope;
};

std::string debug_outbound(const OutboundMessage& m) {
    const auto& e = m.envelope;
    std::string redacted = e.text.substr(0, e.token_offset) + "\"<redacted>\"" +
                           e.text.substr(e.token_offset + e.token_length);
    std::string out = "Text(";
    json::debug_quote(out, redacted);
    out += ')';
    return out;
}

// Where the receiver loop reads a message. A read waiting for the next message has already set
// aside room for its first bytes, sized from max_size(): empty, this buffer asks for only a few
// bytes, so an idle session waits with a small block instead of a whole TCP frame's worth. Once a
// frame's header is known, the stream asks for the rest of the frame at once.
class ReceiveBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    std::size_t size() const { return buffer_.size(); }
    std::size_t max_size() const { return buffer_.size() == 0 ? first_read_room : buffer_.max_size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    const_buffers_type data() const { return buffer_.data(); }
    // No memory for a message is reported the way the stream reports a message too large for the
    // buffer (an error that ends the read), not as an exception that would escape the read.
    mutable_buffers_type prepare(std::size_t n) {
        try {
            return buffer_.prepare(n);
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
            throw std::length_error("out of memory");
        }
    }
    bool out_of_memory() const { return out_of_memory_; }
    void commit(std::size_t n) { buffer_.commit(n); }
    void consume(std::size_t n) { buffer_.consume(n); }
    // Between messages: a small block is kept for the next one (most replies are small, and the
    // session would otherwise allocate it again for every message); a large one goes back.
    void next_message() {
        if (buffer_.capacity() > kept_room) buffer_ = beast::flat_buffer();
        else buffer_.clear();
    }

private:
    static constexpr std::size_t first_read_room = 256;
    static constexpr std::size_t kept_room = 1024;
    beast::flat_buffer buffer_;
    bool out_of_memory_ = false;
};

// One item read from the WebSocket: a message, or a transport error.
struct InboundMessage {
    enum class Kind { Text, Binary, Ping, Pong, Close, Frame } kind;
    std::string_view payload;  // text or binary data, or the close frame's reason
    bool has_close_frame = false;
};
using InboundItem = Result<InboundMessage, std::string>;

std::string debug_inbound(const InboundItem& item) {
    if (!item) return "Err(" + json::quoted(item.error()) + ")";
    const auto& m = *item;
    switch (m.kind) {
    case InboundMessage::Kind::Text: return "Ok(Text(" + json::quoted(m.payload) + "))";
    case InboundMessage::Kind::Binary: return "Ok(Binary(" + std::to_string(m.payload.size()) + " bytes))";
    case InboundMessage::Kind::Ping: return "Ok(Ping(" + json::quoted(m.payload) + "))";
    case InboundMessage::Kind::Pong: return "Ok(Pong(" + json::quoted(m.payload) + "))";
    case InboundMessage::Kind::Close:
        return m.has_close_frame ? "Ok(Close(Some(CloseFrame { reason: " + json::quoted(m.payload) + " })))"
                                 : "Ok(Close(None))";
    case InboundMessage::Kind::Frame: return "Ok(Frame)";
    }
    return {};
}

using OutboundQueue = BoundedChannel<OutboundMessage>;

using Clock = std::chrono::steady_clock;

struct Socket {
    explicit Socket(Executor ex) : ws(ex) {}
    websocket::stream<beast::basic_stream<tcp, Executor>> ws;
    // A close frame has arrived: the session is over, whether or not the gateway then ends TCP.
    bool close_seen = false;
    // When the gateway last sent anything: part of a message, a ping, a pong or a close frame.
    Clock::time_point last_received = Clock::now();
    // The keepalive's timer while it waits for an answer to its ping: anything that arrives
    // wakes it, so that the next ping follows a full interval after that, not the timeout.
    net::steady_timer* awaiting_answer = nullptr;
    // The gateway's close frame carried a code that RFC 6455 does not allow.
    std::optional<std::uint16_t> invalid_close_code;

    void note_arrival() {
        last_received = Clock::now();
        if (awaiting_answer) std::exchange(awaiting_answer, nullptr)->cancel();
    }

    // Ends TCP at once; every pending operation on the stream fails.
    void cut() {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

// After the gateway's close frame the client answers and waits for the gateway to end TCP; a
// gateway that never does would keep waiting requests hanging, so TCP is cut after this.
constexpr std::chrono::milliseconds teardown_timeout{500};
// How long a close's caller waits past close_timeout before it stops waiting for the loops.
constexpr std::chrono::milliseconds ending_grace{1000};

std::string seconds_text(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keepalive

Result<std::optional<KeepAlive>, std::string> KeepAlive::from_seconds(std::optional<double> interval,
                                                                      std::optional<double> timeout) {
    // A timer decades away never fires in practice; capped, it stays within the clock's range.
    static constexpr double cap = 1e9;
    auto check = [](std::string_view name, double v) -> Result<Clock::duration, std::string> {
        if (std::isnan(v) || std::isinf(v) || v <= 0) {
            return fail(std::string(name) + " must be a positive, finite number of seconds");
        }
        auto capped = std::chrono::duration<double>(std::min(v, cap));
        // At least one tick, so that a tiny positive value still means "soon", not "now".
        return std::max(Clock::duration(1), std::chrono::duration_cast<Clock::duration>(capped));
    };
    if (!interval) {
        if (timeout) return fail(std::string("ping_timeout needs ping_interval"));
        return std::optional<KeepAlive>();
    }
    auto i = check("ping_interval", *interval);
    if (!i) return fail(std::move(i).error());
    // Pings far more often than this would only flood the gateway; the keepalive is for noticing
    // a dead link within a human moment.
    if (*interval < min_ping_interval_seconds) {
        return fail("ping_interval must be at least " + seconds_text(std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(min_ping_interval_seconds))) +
                    " seconds");
    }
    auto t = timeout ? check("ping_timeout", *timeout) : i;
    if (!t) return fail(std::move(t).error());
    return std::optional<KeepAlive>(KeepAlive{*i, *t});
}

// Requests waiting for replies, by request id, and how many of them want each form of data.
// Ids are taken in increasing order, so the entries stay sorted by appending; a session idle
// between requests keeps only the vector's small block, not a hash table's buckets.
class WaitingRequests {
public:
    struct Waiting {
        Reply::Sender sender;
        protocol::DataForm data_form = protocol::DataForm::Value;
    };
    using Entries = std::vector<std::pair<std::uint64_t, Waiting>>;

    // Ids only grow (next_request_id): a new request goes last.
    void add(std::uint64_t id, Reply::Sender sender, protocol::DataForm form) {
        entries_.emplace_back(id, Waiting{std::move(sender), form});
        ++per_form_[index(form)];
    }
    // The request's entry, out of the list; nothing if it is not waiting.
    std::optional<Waiting> take(std::uint64_t id) {
        auto it = find(id);
        if (it == entries_.end() || it->first != id) return std::nullopt;
        std::optional<Waiting> w(std::move(it->second));
        entries_.erase(it);
        --per_form_[index(w->data_form)];
        return w;
    }
    // Every entry, out of the list, oldest request first.
    Entries take_all() {
        per_form_ = {};
        return std::exchange(entries_, {});
    }
    // The form the next reply's data is read in: the one every waiting request wants, else
    // values (which reply it is is known only once it has been read; one request at a time is
    // usual).
    protocol::DataForm form() const {
        for (auto f : {protocol::DataForm::Text, protocol::DataForm::Tape}) {
            if (!entries_.empty() && per_form_[index(f)] == entries_.size()) return f;
        }
        return protocol::DataForm::Value;
    }

private:
    static std::size_t index(protocol::DataForm f) { return static_cast<std::size_t>(f); }
    // The first entry whose id is not below `id`.
    Entries::iterator find(std::uint64_t id) {
        return std::lower_bound(entries_.begin(), entries_.end(), id,
                                [](const auto& e, std::uint64_t key) { return e.first < key; });
    }
    Entries entries_;
    std::array<std::size_t, 3> per_form_{};
};

struct Session : std::enable_shared_from_this<Session> {
    // How far the session has ended; it only moves down this list. Touched on the session's
    // worker only (other threads read `closed`).
    enum class End {
        Open,          // requests are sent and answered
        SendingEnded,  // a write failed: replies to what was already written still arrive
        CloseReceived, // the gateway's close frame came: nothing more is sent, the receiver ends
        Closing,       // close() was asked: the sender loop sends the close frame, replies go unread
        Stopped,       // nothing more is sent or delivered; the loops are ending
        Over,          // the loops have ended and TCP is closed
    };
    // Why stop() is called.
    enum class Cause {
        CloseAsked,        // close(), or the last client let go
        ReceiverEnded,     // the gateway closed or broke the session, or sent what ends it
        WriteFailed,       // ends the sending side only
        CloseFrameArrived, // the gateway ended the session: nothing more goes out
        KeepaliveTimeout,  // nothing arrived after a ping: TCP is cut
        LoopFailed,        // a loop threw: TCP is cut, since nothing would serve the session
    };

    Session(Executor ex, std::shared_ptr<Socket> sock)
        : executor(ex), queue(1), socket(std::move(sock)), deadline(ex) {
        deadline.expires_at(Clock::time_point::max());
    }

    // The one way a session (or its sending side) ends. Runs on the session's worker.
    void stop(Cause why);
    // From any thread: requests fail from now on; stop(CloseAsked) follows on the worker.
    void close();
    // Each loop calls this as it ends; after the last one TCP is closed and `ended` set.
    void loop_ended();
    // The client answers the gateway's close frame and waits for the gateway to end TCP, which
    // ends the receiver's read and so the session; teardown_timeout bounds the wait.
    void close_frame_arrived();

    bool sending() const { return end == End::Open; }
    bool receiving() const { return end == End::Open || end == End::SendingEnded || end == End::CloseReceived; }

    Executor executor;
    // Bounded outbound queue of capacity 1: a request waits while the sender is busy.
    OutboundQueue queue;
    // Requests waiting for replies. Only touched on the session's worker.
    WaitingRequests operations;
    // Requests whose callers gave up after their envelopes left.
    AbandonedIds abandoned;
    End end = End::Open;
    // What other threads see of `end`: true once it has left Open, or a close has been asked
    // (from whichever thread asks it, at once).
    std::atomic<bool> closed = false;
    std::shared_ptr<Socket> socket;
    // When the session's end must be over at the latest: TCP is cut then.
    net::steady_timer deadline;
    // Only a session with a keepalive has one (most have none: it is not kept inline).
    std::unique_ptr<net::steady_timer> keepalive_timer;
    bool ping_in_flight = false;
    int loops_running = 0;
    // The gateway's close frame, read by other threads once `closed` is set.
    mutable std::mutex close_frame_mutex;
    std::optional<CloseFrame> gateway_close;
    void note_close_frame(std::uint16_t code, std::string_view reason) {
        std::lock_guard lock(close_frame_mutex);
        if (!gateway_close) gateway_close = CloseFrame{code, std::string(reason)};
    }
    AsyncEvent ended;
    // The session's place on its worker, given back as soon as it closes.
    WorkerPlace place;

private:
    // Cuts TCP within `d`, or earlier if an earlier deadline is already set.
    void cut_within(Clock::duration d);
    void mark_closed() {
        closed = true;
        place.release();
    }
};

void Session::stop(Cause why) {
    const End was = end;
    switch (why) {
    case Cause::WriteFailed:
        if (was != End::Open) return;  // a write cut short by the session's end is part of it
        end = End::SendingEnded;
        break;
    case Cause::CloseFrameArrived:
        // A request made from now on fails at once instead of going out on a connection that
        // is closing; the requests in flight end with the receiver.
        if (was != End::Open) return;
        end = End::CloseReceived;
        break;
    case Cause::CloseAsked:
        if (was == End::Open) {
            end = End::Closing;
            // The sender loop sends the close frame once the queue has ended; the handshake
            // has close_timeout in all.
            cut_within(close_timeout);
        } else if (was != End::Closing) {
            // Nothing more to say to the gateway: what is left of the session goes now.
            end = std::max(was, End::Stopped);
            socket->cut();
        }
        break;
    case Cause::ReceiverEnded:
        // A receiver that ends during a close ends the close handshake's way.
        if (was == End::Open || was == End::SendingEnded || was == End::CloseReceived) end = End::Stopped;
        break;
    case Cause::KeepaliveTimeout:
    case Cause::LoopFailed:
        // A link that carries nothing would not carry a close frame either.
        end = std::max(was, End::Stopped);
        socket->cut();
        break;
    }
    if (was == end) return;
    mark_closed();
    if (keepalive_timer) keepalive_timer->cancel();
    // First the queue: what is still queued is never written, and a request still waiting to
    // queue its envelope fails with "send failed because receiver is gone". The sender loop
    // sees the queue's end and finishes.
    queue.close();
    // Then, once no reply can come any more, every waiting request ends with "no response"
    // (dropping a reply sender ends its request).
    if (!receiving()) {
        auto waiting = operations.take_all();
    }
}

void Session::close() {
    mark_closed();
    // Inline when already on the session's worker, so that whatever runs next there sees it.
    net::dispatch(executor, [s = shared_from_this()] { s->stop(Cause::CloseAsked); });
}

void Session::cut_within(Clock::duration d) {
    auto at = Clock::now() + d;
    if (deadline.expiry() <= at) return;
    // Setting a new expiry cancels the wait for the old one.
    deadline.expires_at(at);
    deadline.async_wait([s = shared_from_this()](error_code ec) {
        if (!ec) s->socket->cut();
    });
}

void Session::close_frame_arrived() {
    if (std::exchange(socket->close_seen, true)) return;
    // Codes past 4999 are reserved by nobody: a close carrying one is a protocol error, and the
    // connection is failed at once rather than closed in good order.
    if (auto code = socket->ws.reason().code; code > 4999) {
        socket->invalid_close_code = static_cast<std::uint16_t>(code);
        socket->cut();
        return;
    }
    const auto& reason = socket->ws.reason();
    // A frame without a status code is reported as RFC 6455 names it: 1005.
    note_close_frame(reason.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code),
                     std::string_view(reason.reason.data(), reason.reason.size()));
    stop(Cause::CloseFrameArrived);
    cut_within(teardown_timeout);
}

void Session::loop_ended() {
    if (--loops_running > 0) return;
    end = End::Over;
    deadline.cancel();
    socket->cut();
    ended.set();
}

// What the client owns of its session. When the last client lets go, the session closes as if
// close() had been called: nobody can wait for its replies any more.
struct ClientInner {
    ~ClientInner() {
        if (session) session->close();
    }
    std::shared_ptr<Session> session;
};

// ---------------------------------------------------------------------------------------------
// Messages

// A reply this large takes the worker a millisecond or more to read.
constexpr std::size_t large_message = 64 * 1024;

Result<std::optional<protocol::MessageFromGateway>, Error> decode_message(const InboundMessage& msg,
                                                                          protocol::DataForm data_form) {
    using K = InboundMessage::Kind;
    switch (msg.kind) {
    case K::Text: {
        // Reading a large reply takes a while: the calls finished before it are not kept waiting.
        if (msg.payload.size() >= large_message) end_batch_now();
        // A text message's UTF-8 was checked as it arrived.
        auto decoded = protocol::decode(msg.payload, {.valid_utf8 = true,
                                                      .data_as_text = data_form == protocol::DataForm::Text,
                                                      .data_as_tape = data_form == protocol::DataForm::Tape});
        if (!decoded) return fail(Error::decode(decoded.error().message()));
        return std::optional(std::move(decoded).value());
    }
    case K::Binary: return fail(Error::binary_messages_not_supported());
    case K::Close:
        return fail(Error::close(msg.has_close_frame ? std::string(msg.payload) : "(unknown reason)"));
    case K::Ping:
    case K::Pong:
    case K::Frame: break;
    }
    return std::optional<protocol::MessageFromGateway>();
}

namespace {

Result<void, Error> handle_message(const InboundItem& item, Session& s) {
    if (!item) return fail(Error::decode(item.error()));
    auto decoded = decode_message(*item, s.operations.form());
    if (!decoded) return fail(Error::decode(decoded.error().display()));
    if (!decoded.value()) return {};
    auto& reply = decoded.value()->graphql_response;

    HALCYX_LOG(log::Level::Trace, target, "GraphQL response");
    HALCYX_LOG(log::Level::Trace, target, "  request id: " + std::to_string(reply.request_id));
    HALCYX_LOG(log::Level::Trace, target, [&] {
        std::string out = "  data: ";
        json::debug_option(out, reply.data, [&](const graphql::RawResponse& r) {
            out += "Response { data: ";
            std::optional<json::Value> data = r.data;
            if (r.data_text) {
                if (auto read = json::read(*r.data_text)) data = std::move(read).value();
            }
            if (r.data_tape) data = json::to_value(*r.data_tape);
            json::debug_option(out, data, [&](const json::Value& v) { json::debug_value(out, v); });
            out += ", errors: ";
            json::debug_option(out, r.errors, [&](const auto& errors) { out += debug_errors(errors); });
            out += ", extensions: ";
            json::debug_option(out, r.extensions, [&](const json::Object& x) { json::debug_object(out, x); });
            out += " }";
        });
        return out;
    }());

    auto slot = s.operations.take(reply.request_id);
    if (!slot) {
        if (!s.abandoned.take(reply.request_id)) return fail(Error::decode("Received message for unknown request"));
        // Its caller gave up (cancelled or timed out); the session is still sound.
        HALCYX_LOG(log::Level::Debug, target,
                   "Discarding reply for request " + std::to_string(reply.request_id) + ": its caller is gone");
        return {};
    }
    Reply::Sender sender = std::move(slot->sender);

    bool delivered = true;
    if (reply.data) delivered = sender.send(std::move(*reply.data));
    else if (reply.error) delivered = sender.send(std::move(*reply.error));
    if (!delivered) {
        // The caller gave up on this request (cancelled or timed out). Its reply is of no use
        // to anyone, and the session is still sound, so it stays open.
        HALCYX_LOG(log::Level::Debug, target,
                   "Discarding reply for request " + std::to_string(reply.request_id) +
                       ": its caller is gone");
    }
    return {};
}

// Ends every request waiting for a reply with `error`.
void fail_waiting(Session& s, const Error& error) {
    for (auto& [id, w] : s.operations.take_all()) (void)w.sender.send(ReplyItem(error));
}

// A client masks what it sends through a buffer that the stream keeps between messages. Sized
// to the message (a power of two, at most 4 KiB), an idle session keeps a few hundred bytes
// instead of 4 KiB; a larger message is masked and written in 4 KiB pieces.
std::size_t masking_buffer_size(std::size_t message_size) {
    return std::clamp<std::size_t>(std::bit_ceil(message_size), 256, 4096);
}

}  // namespace

net::awaitable<Result<void, Error>> sender_loop(std::shared_ptr<Session> s) {
    auto sock = s->socket;
    for (;;) {
        auto [ec, message] = co_await s->queue.async_receive(net::awaited);
        if (ec) {
            // The queue ends only when the session has stopped. On a close, the close frame
            // follows whatever was being written, and the handshake completes here (bounded
            // by the close timer, which cuts TCP).
            if (s->end == Session::End::Closing && sock->ws.is_open()) {
                auto [cec] = co_await sock->ws.async_close(websocket::close_code::normal, use_tuple);
                HALCYX_LOG(log::Level::Debug, target,
                           cec ? "Close handshake cut short: " + cec.message() : std::string("Session closed"));
                // The gateway's answer, when the close handshake itself read it.
                if (const auto& reason = sock->ws.reason(); reason.code != websocket::close_code::none) {
                    s->note_close_frame(static_cast<std::uint16_t>(reason.code),
                                        std::string_view(reason.reason.data(), reason.reason.size()));
                }
            }
            co_return Result<void, Error>();
        }
        HALCYX_LOG(log::Level::Trace, target, "Sending message: " + debug_outbound(message));
        sock->ws.write_buffer_bytes(masking_buffer_size(message.envelope.text.size()));
        auto [wec, n] = co_await sock->ws.async_write(net::buffer(message.envelope.text), net::awaited);
        if (wec) {
            // A write cut short by the session's end is part of that end, reported already.
            bool first = s->sending();
            s->stop(Session::Cause::WriteFailed);
            if (!first) co_return Result<void, Error>();
            co_return fail(Error::send(wec.message()));
        }
    }
}

net::awaitable<Result<void, Error>> receiver_loop(std::shared_ptr<Session> s) {
    auto sock = s->socket;
    ReceiveBuffer buffer;
    for (;;) {
        buffer.next_message();
        // A message is read piece by piece, so that a large one arriving slowly counts as
        // something arriving for the keepalive.
        error_code ec;
        do {
            auto [rec, n] = co_await sock->ws.async_read_some(buffer, 0, net::awaited);
            ec = rec;
            if (!ec) sock->note_arrival();
        } while (!ec && !sock->ws.is_message_done());
        if (!s->receiving()) {
            // Closed or timed out from this side: what still arrives is of no use to anyone.
            if (ec) break;
            continue;
        }
        InboundItem item = fail(std::string());
        if (sock->invalid_close_code) {
            // RFC 6455 fails a connection whose peer closes with a code it does not allow.
            item = fail("protocol error: the gateway closed with the invalid close code " +
                        std::to_string(*sock->invalid_close_code));
        } else if (ec == websocket::error::closed || (ec && sock->close_seen)) {
            const auto& reason = sock->ws.reason();
            item = InboundMessage{InboundMessage::Kind::Close, std::string_view(reason.reason.data(), reason.reason.size()),
                                  reason.code != websocket::close_code::none};
        } else if (ec) {
            item = fail(buffer.out_of_memory() ? std::string("out of memory") : ec.message());
        } else {
            auto data = buffer.data();
            std::string_view payload(static_cast<const char*>(data.data()), data.size());
            item = InboundMessage{sock->ws.got_text() ? InboundMessage::Kind::Text : InboundMessage::Kind::Binary,
                                  payload};
        }
        Result<void, Error> handled;
        try {
            HALCYX_LOG(log::Level::Trace, target, "Received message: " + debug_inbound(item));
            handled = handle_message(item, *s);
        } catch (const std::bad_alloc&) {
            // The message was read whole, but there was no memory to decode it. Whichever request
            // it answered cannot get its reply: the waiting requests end with "out of memory"
            // (one at a time is usual), and the session goes on.
            fail_waiting(*s, Error::internal("out of memory"));
            continue;
        }
        if (!handled) {
            HALCYX_LOG(log::Level::Warn, target,
                       "message handler error, shutting down: " + handled.error().debug());
            break;
        }
    }
    // The sender loop ended on its own (a write failed) and was never told to shut down.
    bool sender_gone = s->end == Session::End::SendingEnded;
    s->stop(Session::Cause::ReceiverEnded);
    if (sender_gone) {
        co_return fail(Error::sender_shutdown("Couldn't shutdown sender"));
    }
    co_return Result<void, Error>();
}

namespace {

// Whenever nothing has arrived for the interval, a ping; if nothing arrives within the timeout
// after it, the session ends as a lost one (TCP is cut: a link that carries nothing would not
// carry a close frame either).
net::awaitable<void> keepalive_watch(std::shared_ptr<Session> s, KeepAlive keepalive) {
    auto& sock = *s->socket;
    auto& timer = *s->keepalive_timer;
    while (s->sending()) {
        timer.expires_at(sock.last_received + keepalive.interval);
        co_await timer.async_wait(use_tuple);
        if (!s->sending()) break;
        if (Clock::now() < sock.last_received + keepalive.interval) continue;
        auto pinged_at = Clock::now();
        // One ping at a time; a ping still waiting behind a stalled write counts as sent.
        if (!s->ping_in_flight) {
            s->ping_in_flight = true;
            sock.ws.async_ping({}, [s](error_code) { s->ping_in_flight = false; });
        }
        timer.expires_at(pinged_at + keepalive.timeout);
        sock.awaiting_answer = &timer;
        co_await timer.async_wait(use_tuple);
        sock.awaiting_answer = nullptr;
        if (!s->sending()) break;
        if (sock.last_received >= pinged_at) continue;
        HALCYX_LOG(log::Level::Warn, target,
                   "keepalive timeout, shutting down: nothing received for " +
                       seconds_text(keepalive.timeout) + " s after a ping");
        s->stop(Session::Cause::KeepaliveTimeout);
    }
}

// The loops' results are theirs alone to report: nobody awaits them.
void log_loop_end(std::string_view loop, const Result<void, Error>& result) {
    if (result) return;
    HALCYX_LOG(log::Level::Error, target, std::string(loop) + " ended with an error: " + result.error().debug());
}

// A loop that throws (out of memory in the middle of a read, say) ends the session: nothing
// would serve its requests any more, and they must not wait forever.
Error end_after_exception(Session& s, std::exception_ptr e) {
    s.stop(Session::Cause::LoopFailed);
    return Error::unknown(exception_text(e));
}

// What a loop's spawn does once the loop is over: a loop that threw ends the session, an error
// is logged, and the session learns that one loop fewer runs.
struct LoopEnd {
    std::shared_ptr<Session> s;
    std::string_view name;
    void operator()(std::exception_ptr thrown, Result<void, Error> result = {}) const {
        if (thrown) result = fail(end_after_exception(*s, thrown));
        log_loop_end(name, result);
        s->loop_ended();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

GatewayGraphQLClient::GatewayGraphQLClient(std::shared_ptr<ClientInner> inner_, std::shared_ptr<Session> session_,
                                           std::string token)
    : inner(std::move(inner_)), session(std::move(session_)), auth_token(std::move(token)) {}
GatewayGraphQLClient::GatewayGraphQLClient(GatewayGraphQLClient&&) noexcept = default;
GatewayGraphQLClient& GatewayGraphQLClient::operator=(GatewayGraphQLClient&&) noexcept = default;
GatewayGraphQLClient::~GatewayGraphQLClient() = default;

const Executor& GatewayGraphQLClient::get_executor() const { return session->executor; }

void GatewayGraphQLClient::close() const { session->close(); }

std::optional<CloseFrame> GatewayGraphQLClient::close_frame() const {
    if (!session->closed) return std::nullopt;
    std::lock_guard lock(session->close_frame_mutex);
    return session->gateway_close;
}

bool GatewayGraphQLClient::closed() const { return session->closed; }

net::awaitable<void> GatewayGraphQLClient::ended() const {
    auto s = session;
    if (!s->closed) {
        (void)co_await s->ended.async_wait(use_tuple);
        co_return;
    }
    // The session is closing: its loops end within close_timeout, when TCP is cut at the latest.
    // Should one of them still be held up past a generous bound, the wait ends anyway (a close
    // must never leave its caller waiting), and TCP is cut once more.
    net::steady_timer bound(s->executor, close_timeout + ending_grace);
    net::cancellation_signal give_up;
    bound.async_wait([&give_up](error_code ec) {
        if (!ec) give_up.emit(net::cancellation_type::terminal);
    });
    auto [ec] = co_await s->ended.async_wait(net::bind_cancellation_slot(give_up.slot(), use_tuple));
    bound.cancel();
    if (ec) {
        HALCYX_LOG(log::Level::Warn, target, "session still ending " + seconds_text(close_timeout + ending_grace) +
                                                 " s after its close; cutting its connection");
        s->socket->cut();
    }
}

Result<GatewayGraphQLClient::Submitted, Error> GatewayGraphQLClient::submit(std::string_view document,
                                                                            json::Value variables,
                                                                            protocol::DataForm data_form) {
    std::uint64_t request_id = next_request_id++;
    auto [sender, receiver] = Reply::make();
    // The slot exists before the envelope can leave, so no reply can overtake it.
    auto& s = *session;
    s.operations.add(request_id, std::move(sender), data_form);

    OutboundMessage message;
    try {
        message.envelope = protocol::encode(protocol::MessageToGateway{
            {.auth_token = auth_token, .request_id = request_id, .document = document, .variable_values = std::move(variables)}});
    } catch (...) {
        (void)s.operations.take(request_id);  // out of memory: the request never existed
        throw;
    }
    Submitted submitted{request_id, std::move(receiver), std::nullopt};
    // Usually the queue has room (one request in flight per connection): no waiting then.
    if (!s.queue.try_send(message)) submitted.unsent = std::move(message.envelope);
    return submitted;
}

net::awaitable<Result<void, Error>> GatewayGraphQLClient::queue_when_room(std::uint64_t id,
                                                                          protocol::EncodedEnvelope envelope) {
    auto s = session;
    // Named: GCC 12 destroys a temporary inside co_await twice.
    OutboundMessage message{std::move(envelope)};
    auto [ec] = co_await s->queue.async_send(std::move(message), net::awaited);
    if (ec) {
        // The envelope never left: withdraw its slot rather than keep it until the session ends.
        (void)s->operations.take(id);
        co_return fail(Error::send(std::string(queue_closed_text)));
    }
    co_return Result<void, Error>();
}

// The caller gave up (cancelled, timed out) if the slot is still registered: it would only wait
// for the session's end, and every reply would pay for it. Its id is remembered, so its late
// reply is dropped, not taken for a reply to an unknown request. Runs on the session's worker,
// as the request does.
GatewayGraphQLClient::Slot::~Slot() {
    if (!session_) return;
    if (!session_->operations.take(id_)) return;  // answered, or the session ended
    session_->abandoned.add(id_);
}

void GatewayGraphQLClient::release_later(std::optional<json::Value> value) const {
    net::post(session->executor, [v = std::move(value)] {});
}

Result<graphql::RawResponse, Error> GatewayGraphQLClient::reply_of(std::optional<ReplyItem> item) {
    if (!item) return fail(Error::unknown("no response"));
    if (auto* text = std::get_if<std::string>(&*item)) return fail(Error::gateway_error(std::move(*text)));
    if (auto* error = std::get_if<Error>(&*item)) return fail(std::move(*error));
    return std::get<graphql::RawResponse>(std::move(*item));
}

net::awaitable<Result<GatewayGraphQLClient::Submitted, Error>> GatewayGraphQLClient::first_phase(
    std::string_view document, json::Value variables, protocol::DataForm data_form) {
    auto submitted = submit(document, std::move(variables), data_form);
    if (!submitted) co_return fail(std::move(submitted).error());
    if (submitted->unsent) {
        auto queued = co_await queue_when_room(submitted->id, std::move(*submitted->unsent));
        if (!queued) co_return fail(std::move(queued).error());
        submitted->unsent.reset();
    }
    co_return std::move(submitted).value();
}

net::awaitable<Result<PendingGenericGraphQLRequest, Error>> GatewayGraphQLClient::generic_graphql_query(
    std::string document, json::Value variables, protocol::DataForm data_form) {
    auto submitted = co_await first_phase(document, std::move(variables), data_form);
    if (!submitted) co_return fail(std::move(submitted).error());
    auto id = submitted->id;
    auto result = [](Slot, Reply::Receiver receiver) -> net::awaitable<Result<graphql::RawResponse, Error>> {
        co_return reply_of(co_await receiver.async_receive(net::deferred));
    }(Slot(session, id), std::move(submitted->receiver));
    PendingGenericGraphQLRequest pending{id, std::move(result)};
    co_return pending;
}

// ---------------------------------------------------------------------------------------------
// Builder

namespace {

// Header values may hold tab and visible bytes only: anything else could end the header early
// or be refused by the peer.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The URL parser hands over the port's digits unchecked (its port_number() can wrap around for
// values past 65535), so a large port would silently name another one.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Where the session goes, read from the URL.
struct Destination {
    std::string host;
    std::uint16_t port = 80;
    std::string host_header;     // host and port as the URL wrote them
    std::string request_target;  // path and query
};

Result<Destination, HalcyxError> parse_target(std::string_view url_text) {
    auto url = boost::urls::parse_uri_reference(url_text);
    if (!url || !url->has_scheme()) {
        return fail(HalcyxError::generic("URL error: " +
                                         (url ? std::string("relative URL without a base") : url.error().message())));
    }
    std::optional<std::uint16_t> port_number = 80;
    if (url->has_port() && !url->port().empty()) port_number = parse_port(url->port());
    if (!port_number) return fail(HalcyxError::generic("URL error: invalid port number"));
    // Schemes are case-insensitive: "WS://" names the same as "ws://".
    if (url->scheme_id() != boost::urls::scheme::ws) {
        return fail(HalcyxError::communication("URL error: URL scheme not supported", HalcyxError::Kind::Generic));
    }
    // Nothing would send them (the session authenticates with its token), and dropping them
    // silently would leave the caller believing they were used.
    if (url->has_userinfo()) {
        return fail(HalcyxError::generic(
            "URL error: credentials in the URL (user:password@) are not supported; the session "
            "authenticates with auth_token"));
    }
    Destination dest;
    dest.host = url->host_address();
    dest.port = *port_number;
    if (!url->has_authority() || dest.host.empty()) {
        return fail(HalcyxError::communication("URL error: No host name in the URL", HalcyxError::Kind::Generic));
    }
    // "ws://host:1:2/" parses with ":2/" as its path; a request target must start with "/".
    if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) {
        return fail(HalcyxError::generic("URL error: invalid port number"));
    }
    dest.request_target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) dest.request_target += "?" + std::string(url->encoded_query());
    dest.host_header = std::string(url->encoded_host_and_port());
    return dest;
}

// The two header values of the opening handshake, checked before anything connects.
struct HandshakeHeaders {
    std::string token;
    std::string metadata_json;
};

Result<HandshakeHeaders, HalcyxError> handshake_headers(std::string auth_token, std::optional<std::string> description) {
    if (!valid_header_value(auth_token)) {
        return fail(HalcyxError::generic("invalid auth token: a header value cannot hold control characters"));
    }
    std::string metadata_json = session::encode(session::Metadata{.description = std::move(description)});
    if (!valid_header_value(metadata_json)) {
        return fail(HalcyxError::generic("invalid description: a header value cannot hold control characters"));
    }
    return HandshakeHeaders{std::move(auth_token), std::move(metadata_json)};
}

// Bounds the opening: when the time is up before it is over, TCP is cut (and a name lookup
// cancelled), which ends whatever step is under way with an error. The state is shared with the
// timer's handler, which may already be queued when the opening ends.
class OpeningBound {
public:
    OpeningBound(const Executor& ex, std::shared_ptr<Socket> sock, std::optional<Clock::duration> limit)
        : state_(std::make_shared<State>(ex, std::move(sock))), limit_(limit) {
        if (!limit) return;
        state_->timer.expires_after(*limit);
        state_->timer.async_wait([state = state_](error_code ec) {
            if (ec || state->over) return;
            state->fired = true;
            state->sock->cut();
            if (state->cancel_lookup) state->cancel_lookup();
        });
    }
    ~OpeningBound() {
        state_->over = true;
        state_->timer.cancel();
    }
    // While a name is looked up: how to stop the lookup (a thread of its own runs it).
    void during_lookup(std::function<void()> cancel) { state_->cancel_lookup = std::move(cancel); }
    // True once the time ran out: whatever the opening's last step said, it failed.
    bool fired() const { return state_->fired; }
    HalcyxError error() const {
        return HalcyxError::communication("opening timed out: no connection and opening handshake within " +
                                          seconds_text(*limit_) + " seconds");
    }

private:
    struct State {
        State(const Executor& ex, std::shared_ptr<Socket> s) : timer(ex), sock(std::move(s)) {}
        net::steady_timer timer;
        std::shared_ptr<Socket> sock;
        std::function<void()> cancel_lookup;
        bool fired = false;
        bool over = false;
    };
    std::shared_ptr<State> state_;
    std::optional<Clock::duration> limit_;
};

net::awaitable<Result<void, HalcyxError>> connect_tcp(Socket& sock, const Destination& dest, OpeningBound& bound) {
    auto& tcp_stream = beast::get_lowest_layer(sock.ws);
    // An address needs no resolver, whose lookups run on a thread of their own.
    error_code address_error;
    auto address = net::ip::make_address(dest.host, address_error);
    if (!address_error) {
        auto [cec] = co_await tcp_stream.async_connect(tcp::endpoint(address, dest.port), use_tuple);
        if (cec) co_return fail(HalcyxError::communication(cec.message()));
    } else {
        net::ip::basic_resolver<tcp, Executor> resolver(sock.ws.get_executor());
        bound.during_lookup([&resolver] { resolver.cancel(); });
        auto [rec, endpoints] = co_await resolver.async_resolve(dest.host, std::to_string(dest.port), use_tuple);
        bound.during_lookup({});
        if (rec) co_return fail(HalcyxError::communication(rec.message()));
        auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
        if (cec) co_return fail(HalcyxError::communication(cec.message()));
    }
    tcp_stream.socket().set_option(tcp::no_delay(true));
    co_return Result<void, HalcyxError>();
}

// Message limits and framing.
void set_stream_options(Socket& sock) {
    sock.ws.read_message_max(max_message_size);
    sock.ws.auto_fragment(false);
}

// What happens on control frames, once the session exists.
void watch_control_frames(const std::shared_ptr<Session>& session) {
    session->socket->ws.control_callback([weak = std::weak_ptr<Session>(session)](websocket::frame_type kind,
                                                                                    beast::string_view payload) {
        auto s = weak.lock();
        if (!s) return;
        s->socket->note_arrival();
        if (kind == websocket::frame_type::close) {
            s->close_frame_arrived();
            return;
        }
        InboundItem item = InboundMessage{
            kind == websocket::frame_type::ping ? InboundMessage::Kind::Ping : InboundMessage::Kind::Pong,
            std::string_view(payload.data(), payload.size())};
        HALCYX_LOG(log::Level::Trace, target, "Received message: " + debug_inbound(item));
    });
}

net::awaitable<Result<void, HalcyxError>> handshake(Socket& sock, const Destination& dest,
                                                    const HandshakeHeaders& headers) {
    auto& ws = sock.ws;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set("x-halcyx-token", headers.token);
        req.set("x-halcyx-session-metadata", headers.metadata_json);
    }));
    websocket::response_type response;
    // The request's header fields are made inside the handshake, and Beast throws where a field
    // is too long for it (a value over 64 KiB): that is the client's own error, not a broken
    // invariant.
    error_code hec;
    std::optional<std::string> refused;
    try {
        std::tie(hec) = co_await ws.async_handshake(response, dest.host_header, dest.request_target, use_tuple);
    } catch (const std::length_error& e) {
        refused = e.what();
    }
    // The decorator's copies of the token and metadata served the handshake only.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (refused) co_return fail(HalcyxError::communication(std::move(*refused)));
    if (hec) {
        if (hec == websocket::error::upgrade_declined && response.result_int() != 0) {
            HalcyxError::CommunicationError refusal{
                "HTTP error: " + std::to_string(response.result_int()) + " " +
                    json::escaped(std::string_view(response.reason())),
                static_cast<int>(response.result_int()), response.body().substr(0, max_refusal_body)};
            co_return fail(HalcyxError(std::move(refusal)));
        }
        co_return fail(HalcyxError::communication(hec.message()));
    }
    co_return Result<void, HalcyxError>();
}

// The session's state and its loops. The client that is returned closes the session when its
// last copy goes; the loops end on their own once it has stopped.
GatewayGraphQLClient start_session(const RuntimeSpawner& runtime, std::shared_ptr<Socket> sock, std::string auth_token,
                                   const std::optional<KeepAlive>& keepalive, WorkerPlace place) {
    sock->last_received = Clock::now();
    auto session = std::make_shared<Session>(runtime.executor(), std::move(sock));
    session->place = std::move(place);
    watch_control_frames(session);
    auto inner = std::make_shared<ClientInner>();
    inner->session = session;
    session->loops_running = keepalive ? 3 : 2;
    runtime.spawn(sender_loop(session), LoopEnd{session, "sender loop"});
    runtime.spawn(receiver_loop(session), LoopEnd{session, "receiver loop"});
    if (keepalive) {
        session->keepalive_timer = std::make_unique<net::steady_timer>(session->executor);
        runtime.spawn(keepalive_watch(session, *keepalive), LoopEnd{session, "keepalive loop"});
    }
    return GatewayGraphQLClient(std::move(inner), std::move(session), std::move(auth_token));
}

}  // namespace

net::awaitable<Result<GatewayGraphQLClient, HalcyxError>> GatewayGraphQLClientBuilder::build(
    std::string url, std::string auth_token, std::optional<std::string> description, SessionOptions options,
    WorkerPlace place) && {
    auto dest = parse_target(url);
    if (!dest) co_return fail(std::move(dest).error());
    auto headers = handshake_headers(std::move(auth_token), std::move(description));
    if (!headers) co_return fail(std::move(headers).error());

    auto runtime = co_await RuntimeSpawner::current();
    auto sock = std::make_shared<Socket>(runtime.executor());
    {
        OpeningBound bound(runtime.executor(), sock, options.open_timeout);
        auto connected = co_await connect_tcp(*sock, *dest, bound);
        if (bound.fired()) co_return fail(bound.error());
        if (!connected) co_return fail(std::move(connected).error());
        set_stream_options(*sock);
        auto upgraded = co_await handshake(*sock, *dest, *headers);
        if (bound.fired()) co_return fail(bound.error());
        if (!upgraded) co_return fail(std::move(upgraded).error());
    }
    co_return start_session(runtime, std::move(sock), std::move(headers->token), options.keepalive, std::move(place));
}

}  // namespace halcyx::client
