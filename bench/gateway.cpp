// The benchmark gateway: a WebSocket server on 127.0.0.1 that answers every request envelope with
// a canned reply chosen by its document, echoing the request id. It is built to stay out of the
// way of the clients being measured: replies are made once at start-up, and an envelope is
// matched by its fixed prefix, with the request id and the document read in place rather than
// by parsing the whole message. Connections are spread over one io_context per thread.
//
//   halcyx_bench_gateway [PORT] [--threads N] [--token TEXT] [--big-mib N] [--lifetime SECONDS]
//
// PORT 0 (the default) takes an ephemeral port; the first line printed is "listening on PORT".
// The process ends on SIGINT/SIGTERM, when its parent dies, or after --lifetime seconds
// (30 minutes unless told).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "documents.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);


void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Members are in the order a GraphQL server lays out its selection, not sorted: clients that
// promise sorted output have to sort.
std::string system_info_data() {
    return R"({"system":{"serial":"HX-2041-0117","version":"4.2.1","name":"Stage left rig"}})";
}

std::string scripts_data() {
    return R"({"scripts":[{"path":"/scripts/lights.js","status":"RUNNING"},)"
           R"({"path":"/scripts/fog.js","status":"STOPPED"},)"
           R"({"path":"/scripts/house.js","status":"ERROR"}]})";
}

// A list of cue records of about `bytes` bytes: numbers (integers and binary-exact fractions),
// plain and escaped strings, some non-ASCII text, nested arrays and objects, nulls and booleans.
std::string cues_data(std::size_t bytes) {
    static constexpr std::string_view statuses[] = {"RUNNING", "STOPPED", "PAUSED", "ERROR"};
    static constexpr std::string_view tags[] = {"stage", "left", "right", "dmx", "haze", "follow"};
    std::string out;
    out.reserve(bytes + 4096);
    out += R"({"cues":[)";
    char num[32];
    auto put_int = [&](long long v) {
        auto r = std::to_chars(num, num + sizeof num, v);
        out.append(num, r.ptr);
    };
    auto put_fraction = [&](long long quarters) {  // quarters / 4, always written with a fraction
        long long whole = quarters / 4, rest = quarters % 4;
        if (quarters < 0) out += '-';
        if (whole < 0) whole = -whole;
        if (rest < 0) rest = -rest;
        put_int(whole);
        out += rest == 0 ? ".0" : rest == 1 ? ".25" : rest == 2 ? ".5" : ".75";
    };
    for (long long i = 0; out.size() < bytes; ++i) {
        if (i) out += ',';
        out += R"({"id":)";
        put_int(100000 + i);
        out += R"(,"path":"/projects/show-)";
        put_int(i % 37);
        out += "/cues/";
        put_int(i);
        out += R"(.json","name":)";
        std::string name = "Cue " + std::to_string(i) + (i % 3 == 0 ? " \"warm\" wash" : i % 3 == 1 ? " café — fade" : " spot\n(follow)");
        append_json_string(out, name);
        out += R"(,"status":")";
        out += statuses[i % 4];
        out += R"(","level":)";
        put_fraction(i % 400);
        out += R"(,"position":[)";
        put_fraction((i * 7) % 200 - 100);
        out += ',';
        put_fraction((i * 13) % 160 - 80);
        out += ',';
        put_int(i % 9);
        out += R"(],"tags":[")";
        out += tags[i % 6];
        out += R"(",")";
        out += tags[(i + 2) % 6];
        out += R"("],"meta":{"universe":)";
        put_int(i % 8 + 1);
        out += R"(,"channel":)";
        put_int(i % 512 + 1);
        out += R"(,"enabled":)";
        out += i % 5 ? "true" : "false";
        out += R"(,"note":)";
        if (i % 4) out += "null";
        else append_json_string(out, "check \\ cable " + std::to_string(i % 11));
        out += "}}";
    }
    out += "]}";
    return out;
}

// What follows the request id in a reply envelope.
std::string reply_tail(const std::string& data) {
    return ",\"data\":{\"data\":" + data + ",\"errors\":null},\"error\":null}";
}

struct Config {
    std::string token = "bench-token";
    unsigned threads = 0;
    unsigned short port = 0;
    std::size_t big_bytes = 8u << 20;
    long lifetime_seconds = 1800;
};

struct Canned {
    std::string prefix;  // {"type":"graphql","auth_token":"<token>","request_id":
    struct Entry {
        std::string document_field;  // ,"document":"<escaped document>","variable_values":
        std::string tail;
    };
    std::vector<Entry> entries;
    std::string unknown_tail = R"(,"data":null,"error":"unknown document"})";
    std::string malformed_tail = R"(,"data":null,"error":"malformed envelope"})";
};

Canned make_canned(const Config& config) {
    Canned c;
    c.prefix = R"({"type":"graphql","auth_token":)";
    append_json_string(c.prefix, config.token);
    c.prefix += R"(,"request_id":)";
    auto entry = [](std::string_view document, const std::string& data) {
        std::string field = R"(,"document":)";
        append_json_string(field, document);
        field += R"(,"variable_values":)";
        return Canned::Entry{std::move(field), reply_tail(data)};
    };
    c.entries.push_back(entry(system_info_document, system_info_data()));
    c.entries.push_back(entry(scripts_document, scripts_data()));
    c.entries.push_back(entry(cues_document, cues_data(config.big_bytes)));
    return c;
}

// Picks the reply for one envelope: the head (prefix and request id) goes into `head`, the
// returned tail is shared. Null when no request id can be found: the session ends.
const std::string* answer(const Canned& canned, std::string_view msg, std::string& head) {
    std::string_view rest;
    if (msg.starts_with(canned.prefix)) {
        rest = msg.substr(canned.prefix.size());
    } else {
        // Not our envelope layout or not our token: still answer the id, with an error.
        auto at = msg.find("\"request_id\":");
        if (at == std::string_view::npos) return nullptr;
        rest = msg.substr(at + 13);
    }
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 20 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return nullptr;
    head.assign(R"({"type":"graphql_response","request_id":)");
    head.append(rest.data(), digits);
    if (!msg.starts_with(canned.prefix) || !msg.ends_with('}')) return &canned.malformed_tail;
    rest.remove_prefix(digits);
    for (const auto& e : canned.entries) {
        if (rest.starts_with(e.document_field)) return &e.tail;
    }
    return rest.starts_with(R"(,"document":)") ? &canned.unknown_tail : &canned.malformed_tail;
}

net::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Canned> canned, std::string token) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    stream.expires_after(30s);
    auto [rec, rn] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (rec) co_return;
    if (!websocket::is_upgrade(request) || request["x-halcyx-token"] != token ||
        request["x-halcyx-session-metadata"].empty()) {
        http::response<http::string_body> refused{http::status::unauthorized, request.version()};
        refused.set(http::field::content_type, "text/plain");
        refused.body() = "missing or wrong x-halcyx-token, or no session metadata\n";
        refused.prepare_payload();
        (void)co_await http::async_write(stream, refused, use_tuple);
        co_return;
    }
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.auto_fragment(false);
    ws.read_message_max(64u << 20);
    ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;

    beast::flat_buffer in;
    std::string head;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(in, use_tuple);
        if (ec) break;
        auto data = in.cdata();
        std::string_view msg(static_cast<const char*>(data.data()), data.size());
        const std::string* tail = answer(*canned, msg, head);
        in.consume(in.size());
        if (!tail) {
            (void)co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "no request id"),
                                          use_tuple);
            break;
        }
        ws.text(true);
        std::array<net::const_buffer, 2> reply{net::buffer(head), net::buffer(*tail)};
        auto [wec, wn] = co_await ws.async_write(reply, use_tuple);
        if (wec) break;
    }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<net::io_context>>& contexts,
                                 std::shared_ptr<const Canned> canned, std::string token) {
    std::size_t next = 0;
    for (;;) {
        auto& target = *contexts[next++ % contexts.size()];
        auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or a reset before accept: wait a moment rather than spin.
            net::steady_timer pause(acceptor.get_executor(), 10ms);
            (void)co_await pause.async_wait(use_tuple);
            continue;
        }
        socket.set_option(tcp::no_delay(true));
        net::co_spawn(target, serve(std::move(socket), canned, token), net::detached);
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: halcyx_bench_gateway [PORT] [--threads N] [--token TEXT] [--big-mib N] [--lifetime SECONDS]\n");
    std::exit(2);
}

Config parse_args(int argc, char** argv) {
    Config c;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--threads") c.threads = static_cast<unsigned>(std::stoul(std::string(value())));
        else if (a == "--token") c.token = std::string(value());
        else if (a == "--big-mib") c.big_bytes = std::stoull(std::string(value())) << 20;
        else if (a == "--lifetime") c.lifetime_seconds = std::stol(std::string(value()));
        else if (!a.empty() && a[0] != '-') c.port = static_cast<unsigned short>(std::stoul(std::string(a)));
        else usage();
    }
    if (c.threads == 0) c.threads = std::max(1u, std::thread::hardware_concurrency());
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    Config config = parse_args(argc, argv);
    // Never outlive the process that started it (a parent gone before this line leaves us
    // with init as parent: then end now).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 0;
    raise_descriptor_limit();
    auto canned = std::make_shared<const Canned>(make_canned(config));

    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < config.threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    auto& main_context = *contexts.front();

    tcp::acceptor acceptor(main_context);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), config.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);

    auto stop_all = [&] {
        for (auto& c : contexts) c->stop();
    };
    net::signal_set signals(main_context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { stop_all(); });
    net::steady_timer lifetime(main_context, std::chrono::seconds(config.lifetime_seconds));
    lifetime.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) stop_all();
    });

    net::co_spawn(main_context, accept_loop(acceptor, contexts, canned, config.token), net::detached);

    std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::vector<std::thread> workers;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
    for (std::size_t i = 1; i < contexts.size(); ++i) workers.emplace_back([&c = *contexts[i]] { c.run(); });
    main_context.run();
    stop_all();
    for (auto& w : workers) w.join();
    // Sessions still open are left to the operating system: nothing here needs an orderly end.
    std::fflush(stdout);
    std::_Exit(0);
}
