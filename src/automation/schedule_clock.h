// The system's side of the schedules' clock: local time through the C
// library's time zone, and whether the system clock is synchronised.
#pragma once

#include <string>

#include "automation/schedule_rules.h"
#include "automation/schedule_step.h"

namespace relaisd {

// localtime_r with the zone as last read by rereadTimeZone.
LocalTime systemLocalTime(WallClock::time_point at);

// tzset(3): TZ or /etc/localtime read again when it changed, so a new time
// zone counts from the next look on.
void rereadTimeZone();

// The kernel's view through adjtimex(2) with modes 0: true when
// STA_UNSYNC is clear, nothing when the call is refused (a seccomp filter,
// as under ProtectClock=).
std::optional<bool> kernelClockSynchronized();

// Whether the clock is right, by the source: the file's existence
// (systemd-timesyncd creates it when synchronised), the kernel's flag, one
// of both, or always.
bool clockSynchronized(ClockSync source, const std::string& file);

}  // namespace relaisd
