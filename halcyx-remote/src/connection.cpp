// The connection's lock around the facade, and the query result's JSON text.
#include "connection.hpp"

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

// An operation's turn: a place among the connection's operations, the state kept alive.
client::Turn turn_of(const std::shared_ptr<State>& state) { return client::Turn{&state->mutex, state}; }

template <class T>
net::awaitable<Result<T, HalcyxError>> failed(HalcyxError error) {
    co_return fail(std::move(error));
}

// The query result: data and errors of the response, extensions dropped.
std::string to_json_text(const graphql::RawResponse& r) {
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

Result<std::string, HalcyxError> query_text(graphql::RawResponse& raw) { return to_json_text(raw); }

// The response's data on a tape; GraphQL errors fail the query, with the data that came with them.
Result<json::Tape, HalcyxError> query_data_of(graphql::RawResponse& raw) {
    // A reply read the general way (its body given positionally, or beside another request that
    // wanted another form) holds its data as a value.
    std::optional<json::Tape> data;
    if (raw.data_tape) data = std::move(*raw.data_tape);
    if (!data && raw.data) {
        data.emplace();
        data->append(*raw.data);
    }
    if (raw.errors && !raw.errors->empty()) {
        HalcyxError::GraphQLErrors failed{std::move(*raw.errors)};
        if (data) failed.data = std::make_shared<const json::Tape>(std::move(*data));
        return fail(HalcyxError(std::move(failed)));
    }
    if (!data) return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    return std::move(*data);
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
    // The text is written while the operation holds its place: the result exists before the
    // place is given up.
    return state_->facade.query_as<std::string>(std::move(document), std::move(variables), protocol::DataForm::Text,
                                                &query_text, turn_of(state_));
}

net::awaitable<Result<json::Tape, HalcyxError>> Connection::query_data(std::string document,
                                                                      std::optional<json::Value> variables) const {
    return state_->facade.query_as<json::Tape>(std::move(document), std::move(variables), protocol::DataForm::Tape,
                                               &query_data_of, turn_of(state_));
}

net::awaitable<Result<HalcyxSystemInfo, HalcyxError>> Connection::query_system_info() const {
    return state_->facade.query_basic_system_info(turn_of(state_));
}

net::awaitable<Result<Script, HalcyxError>> Connection::start_script(std::string script_path) const {
    return state_->facade.start_script(std::move(script_path), turn_of(state_));
}

net::awaitable<Result<Script, HalcyxError>> Connection::stop_script(std::string script_path) const {
    return state_->facade.stop_script(std::move(script_path), turn_of(state_));
}

net::awaitable<Result<void, HalcyxError>> Connection::post_message(std::string channel,
                                                                  std::string message_json) const {
    // The message is read before the operation waits for its turn: a bad text never waits or
    // sends.
    auto message = json::read(message_json);
    if (!message) return failed<void>(HalcyxError::generic(message.error().message(), HalcyxError::Kind::Json));
    return state_->facade.post_message(std::move(channel), std::move(message).value(), turn_of(state_));
}

net::awaitable<Result<PlayingSequence, HalcyxError>> Connection::play_sequence(std::string project_path) const {
    return state_->facade.play_sequence(std::move(project_path), turn_of(state_));
}

}  // namespace halcyx
