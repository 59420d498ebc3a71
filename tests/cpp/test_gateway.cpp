// The test gateway over Beast, on its own io_context thread. Each connection reads the HTTP
// upgrade request itself, so the headers can be recorded and the upgrade refused if asked.
#include "test_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <thread>

namespace halcyx::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {
// Completion token that makes each co_await hand back the error code inside a tuple instead of
// throwing, so every gateway operation reports failure through `ec` and never unwinds the
// coroutine.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Case-insensitive comparison byte by byte; std::equal over both ranges returns false when the
// lengths differ, and the unsigned char parameters keep std::tolower away from negative values.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}
}  // namespace

// Scans every header rather than stopping at the first match, so a repeated name yields nothing:
// two Sec-WebSocket-Protocol lines give nullopt here while count() gives 2.
std::optional<std::string> Handshake::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : headers) {
        if (!iequals(n, name)) continue;
        if (found) return std::nullopt;
        found = v;
    }
    return found;
}

std::size_t Handshake::count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// ---------------------------------------------------------------------------------------------
// Connections

struct GatewayConnection::Impl {
    // The io_context is kept so that run() can start operations on the gateway thread, the only
    // thread that touches the streams.
    explicit Impl(net::io_context& io) : io(io) {}

    net::io_context& io;
    Handshake handshake;
    // Touched on the gateway thread only: the connection before and after the upgrade.
    std::optional<beast::tcp_stream> tcp;
    std::optional<websocket::stream<beast::tcp_stream>> ws;

    // Closes whichever stream currently holds the socket; errors are ignored because the socket
    // may already be closed. It is only called from the destructor's handler posted to the gateway
    // thread.
    void close_socket() {
        error_code ignored;
        if (ws) beast::get_lowest_layer(*ws).socket().close(ignored);
        if (tcp) tcp->socket().close(ignored);
    }

    // Guards texts, closed, close_code and reading; cv is notified on every change and waited on
    // by next_text, wait_closed, close_code and the gateway destructor.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> texts;
    bool closed = false;
    // 1006 stays when the connection ends without the client's close frame; mark_closed() without
    // an argument keeps that meaning.
    int close_code = 1006;
    bool reading = true;  // false once the read limit was reached

    void push_text(std::string t) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(t));
        cv.notify_all();
    }
    // May run more than once, for example from drop() and then from the failing read in serve();
    // the later call overwrites the code.
    void mark_closed(int code = 1006) {
        std::lock_guard lock(mutex);
        close_code = code;
        closed = true;
        cv.notify_all();
    }
    void mark_not_reading() {
        std::lock_guard lock(mutex);
        reading = false;
        cv.notify_all();
    }

    // Runs op on the gateway thread and waits (bounded) for its outcome.
    bool run(std::function<net::awaitable<error_code>(websocket::stream<beast::tcp_stream>&)> op) {
        // The promise is shared with the completion handler because that handler can run after
        // run() has given up waiting and returned.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        net::co_spawn(
            io,
            [](Impl* self, auto op) -> net::awaitable<bool> {
                // Before the upgrade, or after a refused one, there is no WebSocket stream, so
                // every operation reports false.
                if (!self->ws) co_return false;
                co_return !(co_await op(*self->ws));
            }(this, std::move(op)),
            [promise](std::exception_ptr e, bool ok) { promise->set_value(!e && ok); });
        // A timeout reports false, but the operation keeps running on the gateway thread.
        return future.wait_for(wait_limit) == std::future_status::ready && future.get();
    }
};

const Handshake& GatewayConnection::handshake() const { return impl_->handshake; }

// Queued messages are returned even after the connection closed, because the queue is checked
// before the closed flag; nothing is returned only when the queue is empty. Every message serve()
// reads is queued as a string, binary ones included.
std::optional<std::string> GatewayConnection::next_text(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait_for(lock, limit, [&] { return !impl_->texts.empty() || impl_->closed; });
    if (impl_->texts.empty()) return std::nullopt;
    auto t = std::move(impl_->texts.front());
    impl_->texts.pop_front();
    return t;
}

bool GatewayConnection::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->closed; });
}

std::optional<int> GatewayConnection::close_code(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->closed; })) return std::nullopt;
    return impl_->close_code;
}

// The stream remembers its message mode between writes, so text mode is set before each write.
bool GatewayConnection::send_text(std::string text) {
    return impl_->run([text = std::move(text)](auto& ws) -> net::awaitable<error_code> {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
        co_return ec;
    });
}

// Text mode is restored after the write, so a later write that does not set the mode itself sends
// text again.
bool GatewayConnection::send_binary(std::string data) {
    return impl_->run([data = std::move(data)](auto& ws) -> net::awaitable<error_code> {
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(net::buffer(data), use_tuple);
        ws.text(true);
        co_return ec;
    });
}

bool GatewayConnection::ping(std::string payload) {
    return impl_->run([payload = std::move(payload)](auto& ws) -> net::awaitable<error_code> {
        // The payload is passed through c_str(), so anything after its first NUL byte is not sent;
        // the same holds for the close reason below.
        auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
        co_return ec;
    });
}

bool GatewayConnection::pong(std::string payload) {
    return impl_->run([payload = std::move(payload)](auto& ws) -> net::awaitable<error_code> {
        auto [ec] = co_await ws.async_pong(websocket::ping_data(payload.c_str()), use_tuple);
        co_return ec;
    });
}

bool GatewayConnection::close(std::string reason) {
    return impl_->run([reason = std::move(reason)](auto& ws) -> net::awaitable<error_code> {
        auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, reason.c_str()),
                                            use_tuple);
        co_return ec;
    });
}

bool GatewayConnection::close_without_frame() {
    return impl_->run([](auto& ws) -> net::awaitable<error_code> {
        // A default close_reason carries no code, so the close frame goes out with an empty
        // payload.
        auto [ec] = co_await ws.async_close(websocket::close_reason(), use_tuple);
        co_return ec;
    });
}

bool GatewayConnection::half_close() {
    return impl_->run([](auto& ws) -> net::awaitable<error_code> {
        error_code ec;
        // Only the sending direction is shut down; serve() keeps reading, so whatever the client
        // sends afterwards is still queued or seen as its close.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return ec;
    });
}

bool GatewayConnection::drop() {
    bool ok = impl_->run([](auto& ws) -> net::awaitable<error_code> {
        error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        co_return ec;
    });
    // The connection is marked closed (1006) at once, whether or not closing succeeded, so waits
    // on this connection return without waiting for serve() to notice.
    impl_->mark_closed();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Gateway

struct TestGateway::Impl {
    net::io_context io;
    // Keeps io.run() from returning while no operation is pending; the destructor resets it before
    // joining the thread.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable cv;
    // 0 means upgrades are accepted; any other value is sent back as the HTTP status.
    int reject_status = 0;
    std::size_t read_limit = std::numeric_limits<std::size_t>::max();
    // Connections whose handshake has been answered, in that order, waiting for next_connection();
    // `all` keeps every accepted connection so the destructor can close them.
    std::deque<std::shared_ptr<GatewayConnection::Impl>> ready;
    std::vector<std::shared_ptr<GatewayConnection::Impl>> all;  // under mutex

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Ends the loop once accepting fails, which is how closing the acceptor in the
            // destructor stops it.
            if (ec || !acceptor.is_open()) co_return;
            auto conn = std::make_shared<GatewayConnection::Impl>(io);
            {
                std::lock_guard lock(mutex);
                // Recorded before serve() starts, so the destructor closes this socket even if the
                // handshake never arrives.
                all.push_back(conn);
            }
            net::co_spawn(io, serve(conn, std::move(socket)), net::detached);
        }
    }

    void publish(const std::shared_ptr<GatewayConnection::Impl>& conn) {
        std::lock_guard lock(mutex);
        ready.push_back(conn);
        cv.notify_all();
    }

    net::awaitable<void> serve(std::shared_ptr<GatewayConnection::Impl> conn, tcp::socket socket) {
        auto& stream = conn->tcp.emplace(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read here rather than by the WebSocket accept, so its target and headers
        // can be recorded. If reading fails, the connection is marked closed and never published.
        auto [rec, rn] = co_await http::async_read(stream, buffer, request, use_tuple);
        if (rec) {
            conn->mark_closed();
            co_return;
        }
        conn->handshake.target = std::string(request.target());
        // Header fields are copied in arrival order with duplicates kept, which header() and
        // count() rely on.
        for (const auto& field : request) {
            conn->handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }

        int status;
        std::size_t limit;
        {
            std::lock_guard lock(mutex);
            status = reject_status;
            limit = read_limit;
        }
        if (status != 0) {
            http::response<http::string_body> response(static_cast<http::status>(status), request.version());
            response.body() = "refused";
            response.prepare_payload();
            response.keep_alive(false);
            (void)co_await http::async_write(stream, response, use_tuple);
            error_code ignored;
            // Sending is shut down after the refusal so the client reads the end of the stream;
            // the connection is still published so the test can inspect its handshake.
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            conn->mark_closed();
            publish(conn);
            co_return;
        }

        // The TCP stream moves into the WebSocket stream; tcp is reset so close_socket() reaches
        // the socket through ws only.
        conn->ws.emplace(std::move(stream));
        conn->tcp.reset();
        auto& ws = *conn->ws;
        ws.read_message_max(64 * 1024 * 1024);
        // The already-read request is handed to the accept so Beast answers it without reading it
        // again.
        auto [aec] = co_await ws.async_accept(request, use_tuple);
        if (aec) {
            conn->mark_closed();
            publish(conn);
            co_return;
        }
        publish(conn);

        beast::flat_buffer message;
        // With limit_reads(2), two messages are queued, the loop ends and nothing more is read, so
        // the client's later frames and close frame are never processed.
        for (std::size_t count = 0; count < limit; ++count) {
            message.clear();
            auto [ec, n] = co_await ws.async_read(message, use_tuple);
            if (ec == websocket::error::closed) {
                auto code = ws.reason().code;
                // The client's close frame arrived; a frame without a status code is reported as
                // 1005.
                conn->mark_closed(code == websocket::close_code::none ? 1005 : static_cast<int>(code));
                co_return;
            }
            if (ec) {
                conn->mark_closed();
                co_return;
            }
            conn->push_text(beast::buffers_to_string(message.cdata()));
        }
        conn->mark_not_reading();
    }
};

TestGateway::TestGateway() : impl_(std::make_unique<Impl>()) {
    auto& a = impl_->acceptor;
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    a.open(endpoint.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(endpoint);
    a.listen();
    impl_->port = a.local_endpoint().port();
    net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TestGateway::~TestGateway() {
    std::vector<std::shared_ptr<GatewayConnection::Impl>> all;
    {
        std::lock_guard lock(impl_->mutex);
        all = impl_->all;
    }
    // Clients that are done close their side first; closing it from here instead would race
    // with their own shutdown and could leave late records in the next test's log.
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    // All connections share one deadline, so this wait is bounded by wait_limit in total, not per
    // connection.
    for (auto& c : all) {
        std::unique_lock lock(c->mutex);
        c->cv.wait_until(lock, deadline, [&] { return c->closed || !c->reading; });
    }
    // Closing every socket ends every pending operation, so the thread runs out of work.
    net::post(impl_->io, [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        std::lock_guard lock(impl->mutex);
        for (auto& c : impl->all) c->close_socket();
    });
    // Once the work guard is gone and every socket is closed, run() returns and the join
    // completes.
    impl_->work.reset();
    impl_->thread.join();
    // Tests may still hold connections: their sockets must go before the io_context does.
    for (auto& c : impl_->all) {
        c->ws.reset();
        c->tcp.reset();
    }
}

std::uint16_t TestGateway::port() const { return impl_->port; }

// The path is appended as given, so it must begin with "/".
std::string TestGateway::url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void TestGateway::reject_upgrades(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->reject_status = status;
}

void TestGateway::limit_reads(std::size_t messages) {
    std::lock_guard lock(impl_->mutex);
    impl_->read_limit = messages;
}

std::shared_ptr<GatewayConnection> TestGateway::next_connection(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // Connections come out in the order they were published; each call wraps the next one in a new
    // GatewayConnection, and nullptr means none came in time.
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->ready.empty(); })) return nullptr;
    auto conn = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return std::make_shared<GatewayConnection>(std::move(conn));
}

std::uint16_t unused_port() {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // The acceptor is destroyed on return, which releases the port again.
    return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------------
// Captured log

std::shared_ptr<CapturedLog> CapturedLog::install() {
    // Replaces any current sink and raises the level to Trace, so every record reaches this one.
    auto sink = std::make_shared<CapturedLog>();
    log::set_sink(sink);
    log::set_max_level(log::Level::Trace);
    return sink;
}

void CapturedLog::uninstall() {
    log::set_max_level(log::Level::Off);
    log::set_sink(nullptr);
}

// Can be called from any thread; the notify wakes wait_for() callers so they scan again.
void CapturedLog::write(log::Level level, std::string_view target, std::string message) {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::move(message)});
    cv_.notify_all();
}

std::vector<CapturedLog::Record> CapturedLog::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Every wake-up scans all records from the start, so a matching record logged before the call is
// found at once. The earliest match is returned, and nothing is returned when none appears within
// limit.
std::optional<CapturedLog::Record> CapturedLog::wait_for(const std::function<bool(const Record&)>& pred,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    cv_.wait_for(lock, limit, [&] {
        for (const auto& r : records_) {
            if (pred(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<CapturedLog::Record> CapturedLog::wait_for_warn(std::chrono::milliseconds limit) const {
    return wait_for([](const Record& r) { return r.level == log::Level::Warn; }, limit);
}

}  // namespace halcyx::test
