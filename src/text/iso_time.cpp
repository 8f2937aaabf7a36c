/*
 * Formats a local date, time and UTC offset as ISO 8601 text, converting the day count with
 * std::chrono's civil calendar.
 */
#include "text/iso_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace relaisd {

std::string isoLocalTime(int64_t day, int secondOfDay, int32_t offsetS) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    const int32_t magnitude = std::abs(offsetS);
    char text[48];
    // secondOfDay 83405 gives 23:10:05; an offset of -5400 s gives "-01:30", with the sign taken
    // from offsetS, hours and minutes from its magnitude, and % 100 keeping the hour to two
    // digits.
    const int length = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secondOfDay / 3600,
        secondOfDay / 60 % 60, secondOfDay % 60, offsetS < 0 ? '-' : '+', magnitude / 3600 % 100, magnitude / 60 % 60);
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace relaisd
