// A sleep that overshoots by microseconds, not by the default timer slack.
#pragma once

#include <cstdint>

namespace relaisd {

// Sleeps until `nanoseconds` after now on CLOCK_MONOTONIC (absolute deadline,
// so a signal does not stretch the wait). The first call on a thread lowers
// that thread's timer slack to 1 ns; the last 60 us are spun, since timer
// wake-ups arrive tens of microseconds late.
void sleepPrecisely(int64_t nanoseconds);

}  // namespace relaisd
