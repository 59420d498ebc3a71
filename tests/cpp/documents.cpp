// Reads the golden operation documents (see documents.hpp).
#include "documents.hpp"

#include <fstream>
#include <iterator>

namespace halcyx::test {

// Builds "<HALCYX_TEST_DOCUMENTS>/<name>.graphql". The file is read in binary mode, so its bytes
// arrive unchanged. An unreadable file returns a marker text naming the path.
std::string document(std::string_view name) {
    std::string path = HALCYX_TEST_DOCUMENTS;
    path.append("/").append(name).append(".graphql");
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<cannot read " + path + ">";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace halcyx::test
