// The remote system's identity.
#pragma once

#include <optional>
#include <string>

namespace halcyx {

struct HalcyxSystemInfo {
    std::string serial;
    std::string version;
    std::optional<std::string> name;
};

}  // namespace halcyx
