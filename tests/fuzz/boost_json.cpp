// Boost.JSON's compiled part, for the fuzz builds.
#include <boost/json/src.hpp>
