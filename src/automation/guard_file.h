// The guards' state file: which guard is tripped, what its relay is to be
// restored to, how often it tripped. Read at startup, written after every
// trip and release.
#pragma once

#include <map>
#include <string>

#include "automation/guard_state.h"
#include "core/result.h"

namespace relaisd {

// "<stateDir>/guards.json"
std::string guardFilePath(const std::string& stateDir);

// The part of a guard's state that outlives the process.
struct SavedGuard {
    bool tripped = false;
    std::optional<bool> restoreTo;
    uint64_t trips = 0;
};

std::string encodeGuardFile(const std::map<std::string, SavedGuard>& guards);
Result<std::map<std::string, SavedGuard>> decodeGuardFile(std::string_view content);

}  // namespace relaisd
