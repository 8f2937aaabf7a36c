// One guard's state machine: a pure function of the readings and the time,
// so the timing rules are tested with a clock of our own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "automation/guard_rules.h"

namespace relaisd {

using GuardClock = std::chrono::steady_clock;

struct GuardState {
    bool tripped = false;
    std::optional<bool> restoreTo;  // the relay's state when the guard tripped
    uint64_t trips = 0;
    // Since when the readings have been past the threshold (armed) or past
    // the release value (tripped); failed readings leave it as it is.
    std::optional<GuardClock::time_point> pastSince;
    GuardClock::time_point lastValid{};  // of the last valid reading, or the start
    bool silenceTold = false;            // "no valid reading" said for this silence
    std::optional<double> lastValue;
};

enum class GuardEvent { None, Trip, Release, NoReadings };

// A fresh, armed state whose silence is counted from `start`.
GuardState armedGuard(GuardClock::time_point start);

// One sampling round: `reading` is the channel's value, nothing when the
// read failed. A failed or non-finite reading neither trips, releases nor
// resets the timer; after for_s without a valid one it says NoReadings,
// once per silence. Trip and Release change `state`; the caller switches.
GuardEvent stepGuard(const GuardRule& rule, GuardState& state, std::optional<double> reading,
                     GuardClock::time_point now);

// Past the threshold (armed) or past the release value (tripped).
bool pastThreshold(const GuardRule& rule, double value);
bool pastRelease(const GuardRule& rule, double value);

}  // namespace relaisd
