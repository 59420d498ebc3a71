// The operation documents as the client must send them, byte for byte. The golden copies live
// in tests/documents/*.graphql, shared with the Python tests.
#pragma once

#include <string>
#include <string_view>

namespace halcyx::test {

// The text of tests/documents/<name>.graphql; a text naming the file when it cannot be read,
// so that a comparison fails and says why.
std::string document(std::string_view name);

}  // namespace halcyx::test
