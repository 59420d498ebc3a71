// The raw C++ client of the benchmark: the same exchange as the Python module and the reference
// clients (same headers, envelopes and results), written straight on Beast and Boost.JSON on one
// thread, with no Python anywhere. It shows what the hardware allows.
//
//   halcyx_bench_raw_client --port P --workload NAME [--token T] [--count N] [--seconds S]
//                           [--warmup N] [--connections N] [--sessions N] [--in-flight N]
//
// Workloads: info (sequential typed system info), raw (sequential raw query, small reply),
// pipelined (typed system info with --in-flight requests on the wire on one connection),
// multi (--connections sequential sessions on the one thread), big (raw query with the large
// reply), connect (connect, one request, drop), idle (--sessions open sessions: resident memory
// per session), check (one of each, with the result texts' CRC-32 and sizes).
// It prints one JSON object on stdout.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/crc.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"

#include "documents.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes every co_await yield a tuple whose first element is the error code instead of throwing;
// each caller checks that code itself and throws a runtime_error whose prefix names the step that
// failed.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);


// Command-line settings with their defaults. count and seconds are both upper limits, and a run
// stops at whichever comes first. connections is used by multi, sessions by idle, and in_flight by
// pipelined and check.
struct Options {
    unsigned short port = 0;
    std::string token = "bench-token";
    std::string workload;
    long count = 1000000;
    double seconds = 1.0;
    long warmup = 100;
    int connections = 64;
    int sessions = 1000;
    int in_flight = 64;
};

// ---------------------------------------------------------------------------------------------
// Compact JSON with members sorted by key, as the module writes it.

// Strings and floats are written by the library's own writer, so both sides agree to the byte.
using halcyx::json::write_double;
using halcyx::json::write_string;

// Recursive writer. Arrays keep their order, but object members are written in ascending key
// order, compared as raw bytes through string_view's operator<. For example,
// {"version":..,"serial":..,"name":..} comes out as name, serial, version. Integers go through
// to_chars: 24 bytes holds the longest int64 or uint64, which is 20 characters.
void write_sorted(std::string& out, const bj::value& v) {
    char num[24];
    switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out.append(num, std::to_chars(num, num + sizeof num, v.get_int64()).ptr); break;
    case bj::kind::uint64: out.append(num, std::to_chars(num, num + sizeof num, v.get_uint64()).ptr); break;
    case bj::kind::double_: write_double(out, v.get_double()); break;
    case bj::kind::string: write_string(out, std::string_view(v.get_string())); break;
    case bj::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            write_sorted(out, e);
        }
        out += ']';
        break;
    }
    case bj::kind::object: {
        const auto& o = v.get_object();
        // Objects with up to 16 members sort pointers held in this stack array, and only larger
        // objects allocate a vector. Either way the members themselves are not copied.
        const bj::key_value_pair* small[16];
        std::vector<const bj::key_value_pair*> large;
        const bj::key_value_pair** members = small;
        if (o.size() > 16) {
            large.resize(o.size());
            members = large.data();
        }
        std::size_t n = 0;
        for (const auto& m : o) members[n++] = &m;
        std::sort(members, members + n, [](auto* a, auto* b) { return a->key() < b->key(); });
        out += '{';
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            write_string(out, std::string_view(members[i]->key()));
            out += ':';
            write_sorted(out, members[i]->value());
        }
        out += '}';
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// One session

struct SystemInfo {
    std::string serial;
    std::string version;
    // Empty when the reply's name is null or absent.
    std::optional<std::string> name;
};

// One WebSocket connection to the gateway, driven by a single coroutine at a time. Each request
// gets the next id, counting up from 0. Replies are read into in_ and parsed in an arena over
// scratch_. Everything a caller keeps is copied out before the arena goes away.
class Session {
public:
    explicit Session(net::any_io_executor ex) : ws_(std::move(ex)) {}

    net::awaitable<void> open(const Options& o) {
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), o.port);
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        auto [cec] = co_await tcp_layer.socket().async_connect(endpoint, use_tuple);
        if (cec) throw std::runtime_error("connect: " + cec.message());
        tcp_layer.socket().set_option(tcp::no_delay(true));
        std::string token = o.token;
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            req.set("x-halcyx-token", token);
            req.set("x-halcyx-session-metadata", R"({"session_type":"graphql"})");
        }));
        // Same 64 MiB cap as the gateway, so the large cues reply (8 MiB by default) fits in one
        // message.
        ws_.read_message_max(64u << 20);
        ws_.auto_fragment(false);
        auto [hec] = co_await ws_.async_handshake("127.0.0.1:" + std::to_string(o.port), "/", use_tuple);
        if (hec) throw std::runtime_error("handshake: " + hec.message());
        prefix_ = R"({"type":"graphql","auth_token":)";
        write_string(prefix_, o.token);
        prefix_ += R"(,"request_id":)";
    }

    // Sends the system info document with empty variables and checks the envelope in parse_reply.
    // It then walks data.data.system; at() and as_object() throw if a member is missing or has the
    // wrong kind. The strings are copied into SystemInfo because the parsed value lives in the
    // arena.
    net::awaitable<SystemInfo> query_system_info() {
        auto reply = co_await exchange(system_info_document, "{}");
        bj::monotonic_resource arena(scratch_, sizeof scratch_);
        bj::value doc = parse_reply(reply, &arena);
        const auto& body = doc.as_object().at("data").as_object();
        if (auto* errors = body.if_contains("errors"); errors && !errors->is_null()) {
            throw std::runtime_error("GraphQL errors");
        }
        const auto& system = body.at("data").as_object().at("system").as_object();
        SystemInfo info;
        info.serial = system.at("serial").as_string();
        info.version = system.at("version").as_string();
        if (auto* name = system.if_contains("name"); name && !name->is_null()) info.name = std::string(name->as_string());
        co_return info;
    }

    // Returns {"data":...,"errors":...} with both parts rewritten compact and key-sorted by
    // write_sorted; a missing part is written as null. The rewrite is about the size of the raw
    // reply, so reserving that size avoids regrowth.
    net::awaitable<std::string> query(std::string_view document) {
        auto reply = co_await exchange(document, "null");
        bj::monotonic_resource arena(scratch_, sizeof scratch_);
        bj::value doc = parse_reply(reply, &arena);
        const auto& body = doc.as_object().at("data").as_object();
        std::string text;
        text.reserve(reply.size());
        text += "{\"data\":";
        if (auto* data = body.if_contains("data")) write_sorted(text, *data);
        else text += "null";
        text += ",\"errors\":";
        if (auto* errors = body.if_contains("errors")) write_sorted(text, *errors);
        else text += "null";
        text += '}';
        co_return text;
    }

    // Set only by exchange, so pipelined reads leave it unchanged.
    std::size_t last_reply_size() const { return last_reply_size_; }

    // Pipelined use, one writer and one reader at a time: a request is made (its id returned)
    // before it is written, so that its reply cannot arrive before the id is known.
    std::uint64_t prepare_system_info() {
        // Builds the envelope in out_. write_prepared must send it before the next prepare,
        // because each call overwrites out_.
        std::uint64_t id = next_id_++;
        envelope(id, system_info_document, "{}");
        return id;
    }

    net::awaitable<void> write_prepared() {
        ws_.text(true);
        auto [wec, wn] = co_await ws_.async_write(net::buffer(out_), use_tuple);
        if (wec) throw std::runtime_error("write: " + wec.message());
    }

    // The next reply to a system info request, whichever it is: its request id and the info.
    net::awaitable<std::pair<std::uint64_t, SystemInfo>> read_system_info() {
        // Drops the previous message first, so in_ only ever holds one reply. The request id is
        // returned rather than checked, because in pipelined use replies may come back in any
        // order relative to id_.
        in_.clear();
        auto [rec, rn] = co_await ws_.async_read(in_, use_tuple);
        if (rec) throw std::runtime_error("read: " + rec.message());
        auto data = in_.cdata();
        bj::monotonic_resource arena(scratch_, sizeof scratch_);
        bj::error_code ec;
        bj::value doc = bj::parse(std::string_view(static_cast<const char*>(data.data()), data.size()), ec, &arena);
        if (ec) throw std::runtime_error("reply: " + ec.message());
        const auto& o = doc.as_object();
        if (o.at("type").as_string() != "graphql_response") throw std::runtime_error("reply: unexpected type");
        if (auto* error = o.if_contains("error"); error && !error->is_null()) {
            throw std::runtime_error("gateway error: " + std::string(error->as_string()));
        }
        // Throws if request_id is not a number that fits an unsigned 64-bit integer.
        auto id = o.at("request_id").to_number<std::uint64_t>();
        const auto& body = o.at("data").as_object();
        if (auto* errors = body.if_contains("errors"); errors && !errors->is_null()) {
            throw std::runtime_error("GraphQL errors");
        }
        const auto& system = body.at("data").as_object().at("system").as_object();
        SystemInfo info;
        info.serial = system.at("serial").as_string();
        info.version = system.at("version").as_string();
        if (auto* name = system.if_contains("name"); name && !name->is_null()) info.name = std::string(name->as_string());
        co_return std::pair{id, std::move(info)};
    }

    // Ends whatever read or write is under way (with an error).
    void abort() {
        // Closing the socket makes pending async operations complete with an error, which their
        // awaiting coroutines turn into exceptions.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // Same layout as the gateway's prefix followed by its document field. The document is
    // JSON-escaped, and the variables are spliced in verbatim, so they must already be JSON.
    void envelope(std::uint64_t id, std::string_view document, std::string_view variables) {
        out_.assign(prefix_);
        char num[24];
        out_.append(num, std::to_chars(num, num + sizeof num, id).ptr);
        out_ += R"(,"document":)";
        write_string(out_, document);
        out_ += R"(,"variable_values":)";
        out_ += variables;
        out_ += '}';
    }

    // One request and its reply, strictly in turn. id_ is set before the write so that parse_reply
    // can check the reply belongs to this request. The returned view points into in_ and is valid
    // only until the next read into in_.
    net::awaitable<std::string_view> exchange(std::string_view document, std::string_view variables) {
        id_ = next_id_++;
        out_.assign(prefix_);
        char num[24];
        out_.append(num, std::to_chars(num, num + sizeof num, id_).ptr);
        out_ += R"(,"document":)";
        write_string(out_, document);
        out_ += R"(,"variable_values":)";
        out_ += variables;
        out_ += '}';
        ws_.text(true);
        auto [wec, wn] = co_await ws_.async_write(net::buffer(out_), use_tuple);
        if (wec) throw std::runtime_error("write: " + wec.message());
        in_.clear();
        auto [rec, rn] = co_await ws_.async_read(in_, use_tuple);
        if (rec) throw std::runtime_error("read: " + rec.message());
        auto data = in_.cdata();
        last_reply_size_ = data.size();
        co_return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    // Rejects a reply that is not a graphql_response, carries another request id, or has a
    // non-null gateway error. The gateway's canned "unknown document" and "malformed envelope"
    // replies end up here as gateway errors.
    bj::value parse_reply(std::string_view reply, bj::monotonic_resource* arena) const {
        bj::error_code ec;
        bj::value doc = bj::parse(reply, ec, arena);
        if (ec) throw std::runtime_error("reply: " + ec.message());
        const auto& o = doc.as_object();
        if (o.at("type").as_string() != "graphql_response") throw std::runtime_error("reply: unexpected type");
        if (o.at("request_id").to_number<std::uint64_t>() != id_) throw std::runtime_error("reply: unknown request");
        if (auto* error = o.if_contains("error"); error && !error->is_null()) {
            throw std::runtime_error("gateway error: " + std::string(error->as_string()));
        }
        return doc;
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::string prefix_;
    std::string out_;
    std::uint64_t next_id_ = 0;
    // Id of the last request sent through exchange; 0 before any request.
    std::uint64_t id_ = 0;
    std::size_t last_reply_size_ = 0;
    // Arena storage reused by every parse. This is sound because each parsed value is gone before
    // the next parse starts. A reply that needs more space goes to the arena's upstream allocator.
    unsigned char scratch_[4096];
};

// ---------------------------------------------------------------------------------------------
// Workloads

struct Report {
    // Timed operations only; warm-up work is never counted.
    long ops = 0;
    double seconds = 0;
    std::vector<double> latencies_us;
    std::size_t bytes = 0;
    // Spliced unchanged into the printed object right after "bytes".
    std::string extra;  // further JSON members, each with a leading comma
};

// Nearest-rank percentile: sorts v in place and returns the ceil(q·n)-th smallest value. For
// example, n=100 and q=0.5 give index 49; n=10 and q=0.99 give ceil(9.9)=10, so index 9. An empty
// vector gives 0.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) ;
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// The second field of /proc/self/statm is resident pages, so multiplying by the page size gives
// bytes. If the file cannot be read, both fields stay 0 and the result is 0.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Warm-up calls run untimed first. The timed loop stops at count or after the first call that ends
// at or past the deadline. So with count ≥ 1 at least one timed call is made, even when seconds is
// 0.
template <class Call>
net::awaitable<void> sequential(const Options& o, Report& r, Call call) {
    for (long i = 0; i < o.warmup; ++i) co_await call();
    // Reserves at most 2,000,000 latencies, so a large count does not allocate up front.
    r.latencies_us.reserve(static_cast<std::size_t>(std::min(o.count, 2000000L)));
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::duration<double>(o.seconds);
    while (r.ops < o.count) {
        auto s = Clock::now();
        co_await call();
        auto e = Clock::now();
        r.latencies_us.push_back(std::chrono::duration<double, std::micro>(e - s).count());
        ++r.ops;
        if (e >= deadline) break;
    }
    r.seconds = since(t0);
}

// `count` system info requests on one session, up to `in_flight` of them on the wire at once, for
// at most `seconds`: one writer keeps the requests going out, the reader (this coroutine) matches
// each reply to its request by id. Every info goes to `on_info`; latencies (write to reply) to `r`.
template <class OnInfo>
net::awaitable<void> pipeline(Session& s, long count, double seconds, int in_flight, Report* r, OnInfo on_info) {
    // The writer coroutine below captures these locals by reference. That is sound only because
    // this coroutine waits for the writer to end before returning. Both coroutines run on this one
    // executor, which main runs on a single thread, so the counters and the map need no locking.
    auto ex = co_await net::this_coro::executor;
    std::unordered_map<std::uint64_t, Clock::time_point> sent;
    long outstanding = 0, issued = 0, received = 0;
    bool stop = false, writer_done = false;
    std::exception_ptr write_failure;
    net::steady_timer slot(ex, Clock::time_point::max());  // cancelled when a reply frees a place
    net::steady_timer done(ex, Clock::time_point::max());  // cancelled when the writer ends
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::duration<double>(seconds);
    net::co_spawn(ex, [&]() -> net::awaitable<void> {
        while (!stop && issued < count) {
            if (outstanding >= in_flight) {
                // Resetting the expiry also cancels any earlier wait. The full check and the wait
                // happen in one step of the single thread, so the slot.cancel() from the next
                // reply always finds this wait pending.
                slot.expires_at(Clock::time_point::max());
                (void)co_await slot.async_wait(use_tuple);
                continue;
            }
            auto id = s.prepare_system_info();
            sent.emplace(id, Clock::now());
            ++outstanding;
            ++issued;
            co_await s.write_prepared();
        }
    }, [&](std::exception_ptr e) {
        // On failure the socket is closed so that the reader's pending read fails instead of
        // waiting for replies that will never come.
        writer_done = true;
        if (e) {
            write_failure = e;
            s.abort();  // the reader's read fails too
        }
        done.cancel();
    });
    std::exception_ptr read_failure;
    try {
        // The reader decides when to stop (deadline or count), then collects what is still out,
        // so it never waits for a reply to nothing.
        while (!(stop && outstanding == 0)) {
            // outstanding was raised before the write, so a reply can never bring it below zero.
            auto [id, info] = co_await s.read_system_info();
            auto e = Clock::now();
            auto it = sent.find(id);
            if (it == sent.end()) throw std::runtime_error("reply: unknown request");
            if (r) r->latencies_us.push_back(std::chrono::duration<double, std::micro>(e - it->second).count());
            sent.erase(it);
            on_info(info);
            --outstanding;
            ++received;
            // stop only prevents new writes. The loop keeps reading until every request already on
            // the wire has been answered.
            if (e >= deadline || received >= count) stop = true;
            slot.cancel();
        }
    } catch (...) {
        read_failure = std::current_exception();
        stop = true;
        slot.cancel();
        s.abort();
    }
    // The done timer is skipped when the writer has already finished, because its cancel happened
    // before this wait could start. Otherwise the wait would last until time_point::max.
    if (!writer_done) (void)co_await done.async_wait(use_tuple);
    if (r) {
        r->ops += received;
        r->seconds = since(t0);
    }
    // A write failure is rethrown first because its abort is also what makes the reader fail.
    if (write_failure) std::rethrow_exception(write_failure);
    if (read_failure) std::rethrow_exception(read_failure);
}

net::awaitable<void> run(const Options& o, Report& r) {
    auto ex = co_await net::this_coro::executor;
    const auto& w = o.workload;
    // The three sequential workloads share one session and differ only in the call being timed.
    if (w == "info" || w == "raw" || w == "big") {
        Session s(ex);
        co_await s.open(o);
        if (w == "info") {
            co_await sequential(o, r, [&]() -> net::awaitable<void> { (void)co_await s.query_system_info(); });
        } else {
            // raw times the small scripts reply and big times the large cues reply.
            std::string_view doc = w == "raw" ? scripts_document : cues_document;
            co_await sequential(o, r, [&]() -> net::awaitable<void> { (void)co_await s.query(doc); });
            // The warm-up replies are not part of the timed bytes.
            r.bytes = r.ops * s.last_reply_size();
        }
    } else if (w == "pipelined") {
        Session s(ex);
        co_await s.open(o);
        auto ignore = [](const SystemInfo&) {};
        // Untimed warm-up of at least in_flight requests, so the window fills once. It is capped
        // at 60 seconds rather than --seconds.
        co_await pipeline(s, std::max<long>(o.warmup, o.in_flight), 60.0, o.in_flight, nullptr, ignore);
        r.latencies_us.reserve(static_cast<std::size_t>(std::min(o.count, 2000000L)));
        co_await pipeline(s, o.count, o.seconds, o.in_flight, &r, ignore);
    } else if (w == "multi") {
        // Sessions are opened one after another, each warmed with its share of warmup (at least
        // one request). For example, the defaults of 100 warm-ups over 64 connections give 1 each.
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < o.connections; ++i) {
            sessions.push_back(std::make_unique<Session>(ex));
            co_await sessions.back()->open(o);
            for (long k = 0; k < std::max(1L, o.warmup / o.connections); ++k) (void)co_await sessions.back()->query_system_info();
        }
        auto t0 = Clock::now();
        auto deadline = t0 + std::chrono::duration<double>(o.seconds);
        // For example, with the defaults of 1000000 requests and 64 connections, each session runs
        // 15625 requests unless the deadline stops it first.
        long per_session = std::max(1L, o.count / o.connections);
        int running = o.connections;
        std::exception_ptr failure;
        net::steady_timer all_done(ex, Clock::time_point::max());
        for (auto& sp : sessions) {
            net::co_spawn(ex, [&, s = sp.get()]() -> net::awaitable<void> {
                for (long i = 0; i < per_session; ++i) {
                    auto st = Clock::now();
                    (void)co_await s->query_system_info();
                    auto e = Clock::now();
                    r.latencies_us.push_back(std::chrono::duration<double, std::micro>(e - st).count());
                    ++r.ops;
                    if (e >= deadline) break;
                }
            }, [&](std::exception_ptr e) {
                // Keeps only the first failure. all_done is cancelled only when the last coroutine
                // has finished, whether it failed or not.
                if (e && !failure) failure = e;
                if (--running == 0) all_done.cancel();
            });
        }
        (void)co_await all_done.async_wait(use_tuple);
        r.seconds = since(t0);
        if (failure) std::rethrow_exception(failure);
    } else if (w == "connect") {
        for (long i = 0; i < o.warmup; ++i) {
            Session s(ex);
            co_await s.open(o);
            (void)co_await s.query_system_info();
        }
        auto t0 = Clock::now();
        auto deadline = t0 + std::chrono::duration<double>(o.seconds);
        // Each latency covers connect, WebSocket handshake and one system info request.
        while (r.ops < o.count) {
            auto st = Clock::now();
            {
                Session s(ex);
                co_await s.open(o);
                (void)co_await s.query_system_info();
            }  // dropped: the socket closes without a closing handshake, as the module's does
            auto e = Clock::now();
            r.latencies_us.push_back(std::chrono::duration<double, std::micro>(e - st).count());
            ++r.ops;
            if (e >= deadline) break;
        }
        r.seconds = since(t0);
    } else if (w == "idle") {
        {
            // A throw-away session runs before the first reading, so memory allocated on first use
            // is already in rss_before and not charged to the measured sessions.
            Session warm(ex);
            co_await warm.open(o);
            (void)co_await warm.query_system_info();
        }
        std::size_t before = resident_bytes();
        std::vector<std::unique_ptr<Session>> sessions;
        sessions.reserve(static_cast<std::size_t>(o.sessions));
        for (int i = 0; i < o.sessions; ++i) {
            sessions.push_back(std::make_unique<Session>(ex));
            co_await sessions.back()->open(o);
            (void)co_await sessions.back()->query_system_info();
        }
        std::size_t after = resident_bytes();
        r.ops = o.sessions;
        // bytes_per_session is the growth in resident memory divided by the number of sessions
        // still held open.
        r.extra = ",\"rss_before\":" + std::to_string(before) + ",\"rss_after\":" + std::to_string(after) +
                  ",\"bytes_per_session\":" +
                  std::to_string(static_cast<double>(after - before) / static_cast<double>(o.sessions));
    } else if (w == "check") {
        // One request of each kind on one session. For the text results, only the CRC-32 and size
        // are reported.
        Session s(ex);
        co_await s.open(o);
        auto info = co_await s.query_system_info();
        auto small = co_await s.query(scripts_document);
        auto big = co_await s.query(cues_document);
        auto crc = [](const std::string& t) {
            boost::crc_32_type c;
            c.process_bytes(t.data(), t.size());
            return std::to_string(c.checksum());
        };
        std::string extra = ",\"serial\":";
        write_string(extra, info.serial);
        extra += ",\"version\":";
        write_string(extra, info.version);
        extra += ",\"name\":";
        if (info.name) write_string(extra, *info.name);
        else extra += "null";
        extra += ",\"small_crc32\":" + crc(small) + ",\"small_size\":" + std::to_string(small.size()) +
                 ",\"big_crc32\":" + crc(big) + ",\"big_size\":" + std::to_string(big.size()) +
                 ",\"big_reply_bytes\":" + std::to_string(s.last_reply_size());
        // The same info from requests all on the wire at once: the distinct ones, as [serial, version, name].
        std::vector<std::string> infos;
        // count equals in_flight, so every request can be on the wire before the first reply
        // arrives. Identical infos are kept once each, in the order first seen.
        co_await pipeline(s, o.in_flight, 60.0, o.in_flight, nullptr, [&](const SystemInfo& i) {
            std::string t = "[";
            write_string(t, i.serial);
            t += ',';
            write_string(t, i.version);
            t += ',';
            if (i.name) write_string(t, *i.name);
            else t += "null";
            t += ']';
            if (std::find(infos.begin(), infos.end(), t) == infos.end()) infos.push_back(std::move(t));
        });
        extra += ",\"pipelined_infos\":[";
        for (std::size_t k = 0; k < infos.size(); ++k) extra += (k ? "," : "") + infos[k];
        extra += ']';
        r.extra = std::move(extra);
        // Counts the three single requests above; the pipelined ones are not counted.
        r.ops = 3;
    } else {
        throw std::runtime_error("unknown workload " + w);
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: halcyx_bench_raw_client --port P --workload info|raw|pipelined|multi|big|connect|idle|check\n"
                 "       [--token T] [--count N] [--seconds S] [--warmup N] [--connections N] [--sessions N]\n"
                 "       [--in-flight N]\n");
    std::exit(2);
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Every option takes a value, so an option at the end of the line is a usage error.
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--port") o.port = static_cast<unsigned short>(std::stoul(v));
        else if (a == "--token") o.token = v;
        else if (a == "--workload") o.workload = v;
        else if (a == "--count") o.count = std::stol(v);
        else if (a == "--seconds") o.seconds = std::stod(v);
        else if (a == "--warmup") o.warmup = std::stol(v);
        else if (a == "--connections") o.connections = std::stoi(v);
        else if (a == "--sessions") o.sessions = std::stoi(v);
        else if (a == "--in-flight") o.in_flight = std::max(1, std::stoi(v));
        else usage();
    }
    // Unlike the gateway, a port is required here; 0 is treated as missing.
    if (o.port == 0 || o.workload.empty()) usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_args(argc, argv);
    rlimit limit{};
    // Raises the open-file limit to its hard maximum, since idle and multi keep one socket per
    // session open.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The concurrency hint of 1 matches the single thread that runs every session and workload.
    net::io_context io(1);
    Report r;
    std::string failure;
    // Turns a failure into its message; main prints it to stderr and exits with status 1, printing
    // no JSON.
    net::co_spawn(io, run(o, r), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failure = x.what();
        }
    });
    io.run();
    if (!failure.empty()) {
        std::fprintf(stderr, "raw client: %s\n", failure.c_str());
        return 1;
    }
    double p50 = percentile(r.latencies_us, 0.50);
    double p99 = percentile(r.latencies_us, 0.99);
    // One JSON object: ops, seconds, p50 and p99 latency in microseconds, bytes, then any
    // workload-specific members from extra.
    std::printf("{\"ops\":%ld,\"seconds\":%.6f,\"p50_us\":%.3f,\"p99_us\":%.3f,\"bytes\":%zu%s}\n", r.ops, r.seconds,
                p50, p99, r.bytes, r.extra.c_str());
    std::fflush(stdout);
    // Open sessions are left to the operating system.
    std::_Exit(0);
}
