/*
 * Turns a Unix second into the local date, minute of day, second and UTC offset through
 * localtime_r, and formats such a value as ISO 8601 through the text layer's isoLocalTime.
 */
#include "core/local_time.h"

#include <chrono>
#include <ctime>

#include "text/iso_time.h"

namespace relaisd {

std::optional<LocalTime> localTimeAt(int64_t unixSeconds) {
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{tm.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    LocalTime local;
    // Days since the epoch via chrono's civil calendar: 1970-01-02 gives 1.
    local.day = std::chrono::sys_days{date}.time_since_epoch().count();
    local.minute = tm.tm_hour * 60 + tm.tm_min;
    // A leap second (tm_sec 60) is clamped so second stays within 0 to 59.
    local.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    local.offsetS = static_cast<int32_t>(tm.tm_gmtoff);
    return local;
}

std::string isoLocalTime(const LocalTime& at) { return isoLocalTime(at.day, at.minute * 60 + at.second, at.offsetS); }

}  // namespace relaisd
