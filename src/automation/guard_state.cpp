/*
 * The guard's state machine as plain functions over a GuardState: stepGuard takes one reading per
 * round and returns an event, timing trip and release with pastSince and the silence with
 * lastValid. No clock is read here; the caller passes now.
 */
#include "automation/guard_state.h"

#include <cmath>

namespace relaisd {
namespace {

// Compares in fractional seconds, so a time of 0 counts as held at once.
bool heldFor(GuardClock::time_point since, GuardClock::time_point now, double seconds) {
    return std::chrono::duration<double>(now - since).count() >= seconds;
}

}  // namespace

GuardState armedGuard(GuardClock::time_point start) {
    GuardState state;
    state.lastValid = start;
    return state;
}

bool pastThreshold(const GuardRule& rule, double value) {
    return rule.below ? value < rule.threshold : value > rule.threshold;
}

bool pastRelease(const GuardRule& rule, double value) {
    return rule.below ? value > rule.release : value < rule.release;
}

GuardEvent stepGuard(const GuardRule& rule, GuardState& state, std::optional<double> reading,
                     GuardClock::time_point now) {
    if (!reading || !std::isfinite(*reading)) {
        // Silence is measured from lastValid against for_s and told only once, until a valid
        // reading clears silenceTold.
        if (state.silenceTold || !heldFor(state.lastValid, now, rule.forS)) return GuardEvent::None;
        state.silenceTold = true;
        return GuardEvent::NoReadings;
    }
    const double value = *reading;
    state.lastValue = value;
    state.lastValid = now;
    state.silenceTold = false;

    // Armed, the threshold decides; tripped, the release value does.
    const bool past = state.tripped ? pastRelease(rule, value) : pastThreshold(rule, value);
    if (!past) {
        // A valid reading back on the good side restarts the wait from zero.
        state.pastSince.reset();
        return GuardEvent::None;
    }
    if (!state.pastSince) state.pastSince = now;
    // The wait is for_s while armed and release_for_s while tripped.
    if (!heldFor(*state.pastSince, now, state.tripped ? rule.releaseForS : rule.forS)) return GuardEvent::None;

    state.pastSince.reset();
    if (state.tripped) {
        state.tripped = false;
        return GuardEvent::Release;
    }
    state.tripped = true;
    ++state.trips;
    return GuardEvent::Trip;
}

}  // namespace relaisd
