// One entry of the relay table for tests: its ID, a name ("R<id>" unless
// given) and whether it is on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/config.h"

namespace relaisd {

inline RelaisConf relay(int32_t id, bool state = false, std::string name = "") {
    RelaisConf r;
    r.ID = id;
    r.Name = name.empty() ? "R" + std::to_string(id) : std::move(name);
    r.State = state;
    return r;
}

}  // namespace relaisd
