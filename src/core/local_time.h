// The local clock as the C library's time zone reads it, one form for the
// journal's times and the schedules' minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace relaisd {

struct LocalTime {
    int64_t day = 0;      // the local date, in days after 1970-01-01
    int minute = 0;       // after local midnight, 0 to 1439
    int second = 0;       // 0 to 59
    int32_t offsetS = 0;  // east of UTC

    int64_t civilMinute() const { return day * 1440 + minute; }
    bool operator==(const LocalTime&) const = default;
};

// localtime_r of a Unix second, with the zone as tzset(3) last read it; a
// leap second reads as second 59. Nothing when the C library cannot say.
std::optional<LocalTime> localTimeAt(int64_t unixSeconds);

// ISO 8601 with its offset: "2026-12-18T18:00:00+01:00".
std::string isoLocalTime(const LocalTime& at);

}  // namespace relaisd
