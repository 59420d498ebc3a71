// The compiled parts of the header-mostly Boost libraries the session needs, built once for
// the whole library (Boost.JSON's is the codec's).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
