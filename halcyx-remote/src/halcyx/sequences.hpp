// A sequence the remote system has started playing.
#pragma once

#include <string>

namespace halcyx {

struct PlayingSequence {
    std::string id;
};

}  // namespace halcyx
