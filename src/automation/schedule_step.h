// When schedule actions are due, as pure functions of local civil time: a
// step goes from the local minute last looked at to the current one and
// runs what lies between, with a memory of what already ran, so a clock
// that jumps (forward, backward, daylight saving, a new time zone) runs
// each action once and never twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "automation/schedule_rules.h"
#include "core/local_time.h"

namespace relaisd {

using WallClock = std::chrono::system_clock;

// A wall-clock instant as the local time zone says it (LocalTime).
using LocalTimeOf = std::function<LocalTime(WallClock::time_point)>;

// The ISO weekday of a day after 1970-01-01 (a Thursday): 1 = Monday .. 7.
int isoWeekday(int64_t day);

struct ScheduleAction {
    int32_t relayId = 0;
    bool on = false;
    int64_t day = 0;  // the local date of the occurrence
    int minute = 0;   // its time, as configured

    bool operator==(const ScheduleAction&) const = default;
};

// What the steps keep: the local minute last looked at, and the
// occurrences already run or passed over (local date, relay, time, on).
struct ScheduleMemory {
    std::optional<int64_t> lastCivilMinute;
    std::set<std::tuple<int64_t, int32_t, int, bool>> done;
};

// How far back a forward jump looks, and how long the memory keeps a day.
inline constexpr int64_t kCatchUpMinutes = 7 * 1440;
inline constexpr int64_t kMemoryDays = 8;

// One step to `now`. The first step only notes the minute: an action runs
// when its minute comes while the schedules run, never at a start. Forward:
// every occurrence after the last minute up to and including now's is
// marked done; of them only the newest per relay runs (on a tie, the later
// schedule entry), so a skipped stretch leaves each relay as its last
// action wants it. Backward or standing still: nothing runs; what comes
// again is in the memory. The result is in the order of the occurrences.
std::vector<ScheduleAction> stepSchedules(const std::vector<ScheduleRule>& rules, ScheduleMemory& memory,
                                          const LocalTime& now);

// The next local minute boundary after `at` as the zone says it.
WallClock::time_point nextMinuteBoundary(WallClock::time_point at, const LocalTime& local);

struct NextScheduleAction {
    ScheduleAction action;
    WallClock::time_point at;  // when a step will run it
    LocalTime local;           // `at` in local time
};

// The first action the steps from `now` on will run, within `horizon`: the
// steps simulated on a copy of the memory, minute by minute where the zone's
// offset changes, else from one configured time to the next.
std::optional<NextScheduleAction> nextScheduleAction(const std::vector<ScheduleRule>& rules,
                                                     const ScheduleMemory& memory, WallClock::time_point now,
                                                     const LocalTimeOf& localOf, std::chrono::minutes horizon);

}  // namespace relaisd
