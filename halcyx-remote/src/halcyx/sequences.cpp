// Playing sequences.
#include "graphql/mutations/play_sequence.hpp"
#include "halcyx.hpp"

namespace halcyx {

namespace {

using graphql::mutations::PlaySequence;

// Reads the raw reply to a PlaySequence mutation into the started sequence's id. A failure to type
// the reply is passed on as its own error, and a reply without data becomes a NoData error.
Result<PlayingSequence, HalcyxError> playing_sequence_of(graphql::RawResponse& raw) {
    auto response = typed_response<PlaySequence>(raw);
    if (!response) return fail(std::move(response).error());
    if (!response->data) return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    return PlayingSequence{std::move(response->data->play_sequence.id)};
}

}  // namespace

net::awaitable<Result<PlayingSequence, HalcyxError>> Halcyx::play_sequence(std::string project_path, client::Turn turn) {
    namespace ps = graphql::mutations::play_sequence;
    // The project path is the mutation's only input. playing_sequence_of is handed to the exchange
    // to read the reply.
    ps::Variables variables{ps::PlaySequenceInput{std::move(project_path)}};
    return client.exchange<PlayingSequence>(std::move(turn), typed_request<PlaySequence>(std::move(variables)),
                                            &playing_sequence_of);
}

}  // namespace halcyx
