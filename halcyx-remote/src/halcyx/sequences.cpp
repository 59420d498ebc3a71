// Playing sequences.
#include "graphql/mutations/play_sequence.hpp"
#include "halcyx.hpp"

namespace halcyx {

net::awaitable<Result<PlayingSequence, HalcyxError>> Halcyx::play_sequence(std::string project_path) {
    namespace ps = graphql::mutations::play_sequence;
    ps::Variables variables{ps::PlaySequenceInput{std::move(project_path)}};
    auto response = co_await run<graphql::mutations::PlaySequence>(std::move(variables));
    if (!response) co_return fail(std::move(response).error());
    if (!response->data) co_return fail(HalcyxError::generic(std::string(no_data_text), HalcyxError::Kind::NoData));
    co_return PlayingSequence{std::move(response->data->play_sequence.id)};
}

}  // namespace halcyx
