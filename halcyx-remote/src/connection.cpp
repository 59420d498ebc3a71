// The connection's lock around the facade, and the query result's JSON text.
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace halcyx {

struct Connection::State {
    State(Halcyx f, std::size_t max_in_flight) : mutex(max_in_flight), facade(std::move(f)) {}
    AsyncMutex mutex;
    Halcyx facade;
};

namespace {

using State = Connection::State;

// Waits for the lock, then runs op(facade) holding it. A cancelled wait gives up its place.
template <class T, class Op>
net::awaitable<Result<T, HalcyxError>> locked(std::shared_ptr<State> state, Op op) {
    // A free connection is taken inline: waiting is for when another operation holds it.
    if (!state->mutex.try_lock()) {
        auto [ec] = co_await state->mutex.async_lock(net::as_tuple(net::use_awaitable));
        if (ec) co_return fail(HalcyxError::generic(std::string(cancelled_text)));
    }
    AsyncLockGuard guard(state->mutex);
    co_return co_await op(state->facade);
}

// The query result: data and errors of the response, extensions dropped.
struct QueryResult {
    std::optional<json::Value> data;
    std::optional<std::string> data_text;  // the data as text, when it came so
    std::optional<std::vector<graphql::GraphQLError>> errors;
};

std::string to_json_text(const QueryResult& r) {
    std::string out;
    if (r.data_text) out.reserve(r.data_text->size() + 32);
    out += "{\"data\":";
    if (r.data_text) out += *r.data_text;
    else if (r.data) json::write(out, *r.data);
    else out += "null";
    out += ",\"errors\":";
    if (r.errors) {
        out += '[';
        bool first = true;
        for (const auto& e : *r.errors) {
            if (!first) out += ',';
            first = false;
            graphql::write_error(out, e);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

}  // namespace

Connection::Connection(Halcyx facade, std::size_t max_in_flight)
    : state_(std::make_shared<State>(std::move(facade), max_in_flight)) {}

const Executor& Connection::get_executor() const { return state_->facade.get_executor(); }

void Connection::close() const { state_->facade.close(); }

net::awaitable<void> Connection::ended() const {
    // The wait keeps the connection alive until the session is over.
    return [](std::shared_ptr<State> state) -> net::awaitable<void> {
        co_await state->facade.ended();
    }(state_);
}

bool Connection::closed() const { return state_->facade.closed(); }

std::optional<client::CloseFrame> Connection::close_frame() const { return state_->facade.close_frame(); }

Result<net::awaitable<Result<std::string, HalcyxError>>, HalcyxError> Connection::query(
    std::string document, std::optional<std::string_view> variables_json) const {
    std::optional<json::Value> variables;
    if (variables_json) {
        auto parsed = json::read(*variables_json);
        if (!parsed) return fail(HalcyxError::generic(parsed.error().message(), HalcyxError::Kind::Json));
        variables = std::move(parsed).value();
    }
    auto op = [document = std::move(document), variables = std::move(variables)](
                  Halcyx& facade) mutable -> net::awaitable<Result<std::string, HalcyxError>> {
        auto response = co_await facade.query(std::move(document), std::move(variables), protocol::DataForm::Text);
        if (!response) co_return fail(std::move(response).error());
        // The text is written while the lock is held: the result exists before it is released.
        QueryResult result{std::move(response->data), std::move(response->data_text), std::move(response->errors)};
        std::string text = to_json_text(result);
        // Freeing a large reply's values takes a while: the worker does it after the text has
        // gone to its caller.
        auto executor = co_await net::this_coro::executor;
        net::post(executor, [values = std::move(result)] {});
        co_return text;
    };
    return locked<std::string>(state_, std::move(op));
}

net::awaitable<Result<json::Tape, HalcyxError>> Connection::query_data(std::string document,
                                                                      std::optional<json::Value> variables) const {
    auto op = [document = std::move(document), variables = std::move(variables)](
                  Halcyx& facade) mutable -> net::awaitable<Result<json::Tape, HalcyxError>> {
        auto response = co_await facade.query(std::move(document), std::move(variables), protocol::DataForm::Tape);
        if (!response) co_return fail(std::move(response).error());
        // A reply read the general way (its body given positionally, or beside another request
        // that wanted another form) holds its data as a value.
        std::optional<json::Tape> data;
        if (response->data_tape) data = std::move(*response->data_tape);
        if (!data && response->data) {
            data.emplace();
            data->append(*response->data);
        }
        if (response->errors && !response->errors->empty()) {
            HalcyxError::GraphQLErrors failed{std::move(*response->errors)};
            if (data) failed.data = std::make_shared<const json::Tape>(std::move(*data));
            co_return fail(HalcyxError(std::move(failed)));
        }
        if (!data) co_return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
        co_return std::move(*data);
    };
    return locked<json::Tape>(state_, std::move(op));
}

net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> Connection::query_system_info() const {
    return locked<HalcyxSystemInfo>(state_, [](Halcyx& facade) { return facade.query_basic_system_info(); });
}

net::awaitable<Result<Script, HalcyxError>> Connection::start_script(std::string script_path) const {
    return locked<Script>(state_, [path = std::move(script_path)](Halcyx& facade) mutable {
        return facade.start_script(std::move(path));
    });
}

net::awaitable<Result<Script, HalcyxError>> Connection::stop_script(std::string script_path) const {
    return locked<Script>(state_, [path = std::move(script_path)](Halcyx& facade) mutable {
        return facade.stop_script(std::move(path));
    });
}

namespace {

net::awaitable<Result<void, HalcyxError>> post(std::shared_ptr<State> state, std::string channel,
                                               std::string message_json) {
    // The message is read before the lock is taken: a bad text never waits or sends.
    auto message = json::read(message_json);
    if (!message) co_return fail(HalcyxError::generic(message.error().message(), HalcyxError::Kind::Json));
    auto op = [channel = std::move(channel), message = std::move(message).value()](Halcyx& facade) mutable {
        return facade.post_message(std::move(channel), std::move(message));
    };
    // Named first: GCC 12 destroys a temporary passed by value to a coroutine inside co_await
    // twice.
    auto work = locked<void>(std::move(state), std::move(op));
    co_return co_await std::move(work);
}

}  // namespace

net::awaitable<Result<void, HalcyxError>> Connection::post_message(std::string channel,
                                                                  std::string message_json) const {
    return post(state_, std::move(channel), std::move(message_json));
}

net::awaitable<Result<PlayingSequence, HalcyxError>> Connection::play_sequence(std::string project_path) const {
    return locked<PlayingSequence>(state_, [path = std::move(project_path)](Halcyx& facade) mutable {
        return facade.play_sequence(std::move(path));
    });
}

}  // namespace halcyx
