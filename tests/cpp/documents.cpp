// Reads the golden operation documents (see documents.hpp).
#include "documents.hpp"

#include <fstream>
#include <iterator>

namespace halcyx::test {

std::string document(std::string_view name) {
    const std::string path = std::string(HALCYX_TEST_DOCUMENTS) + "/" + std::string(name) + ".graphql";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<cannot read " + path + ">";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace halcyx::test
