// One relay as the outside sees it: what a snapshot copies out of the
// relay table under the hardware lock.
#pragma once

#include <cstdint>
#include <string>

namespace relaisd {

struct RelaisData {
    int32_t ID = 0;
    std::string Name;
    bool State = false;

    bool operator==(const RelaisData&) const = default;
};

}  // namespace relaisd
