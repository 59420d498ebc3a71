// Boost.JSON's compiled part (its number parsing), built once for the codec.
#include <boost/json/src.hpp>
