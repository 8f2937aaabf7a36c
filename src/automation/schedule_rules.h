// The schedules of the configuration, checked against the relay table and
// resolved into minutes of the day and a set of weekdays.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace relaisd {

struct ScheduleRule {
    int32_t relayId = 0;
    std::string relayName;        // for the page
    std::optional<int> onMinute;  // minutes after local midnight, 0 to 1439
    std::optional<int> offMinute;
    std::array<bool, 8> days{};  // by ISO weekday, 1 = Monday .. 7; [0] unused

    bool operator==(const ScheduleRule&) const = default;
};

// How the schedules learn that the system clock is right ("clock_sync").
enum class ClockSync {
    Auto,       // the timesyncd file or the kernel's flag, whichever says so first
    Timesyncd,  // the file systemd-timesyncd creates ("clock_sync_file")
    Kernel,     // adjtimex(2): STA_UNSYNC cleared (chrony, ntpd)
    Trust,      // right from the start (a board with a real-time clock)
};

// "HH:MM" (two digits each, 00:00 to 23:59) as minutes after midnight.
std::optional<int> minuteOfDay(const std::string& text);
// The minutes as "HH:MM".
std::string clockText(int minute);

// Checks "schedules" against the relay table; the error names the element
// and the field, in German.
Result<std::vector<ScheduleRule>> scheduleRulesFrom(const Config& c);

// Checks "clock_sync".
Result<ClockSync> clockSyncFrom(const Config& c);

}  // namespace relaisd
