#include "automation/schedule_clock.h"

#include <sys/timex.h>
#include <unistd.h>

#include <ctime>

namespace relaisd {

LocalTime systemLocalTime(WallClock::time_point at) {
    const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    const std::chrono::year_month_day date{std::chrono::year{tm.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    LocalTime local;
    local.day = std::chrono::sys_days{date}.time_since_epoch().count();
    local.minute = tm.tm_hour * 60 + tm.tm_min;
    local.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    local.offsetS = static_cast<int32_t>(tm.tm_gmtoff);
    return local;
}

void rereadTimeZone() { ::tzset(); }

std::optional<bool> kernelClockSynchronized() {
    struct timex tx {};
    tx.modes = 0;
    if (::adjtimex(&tx) == -1) return std::nullopt;
    return (tx.status & STA_UNSYNC) == 0;
}

bool clockSynchronized(ClockSync source, const std::string& file) {
    auto fileSays = [&file] { return ::access(file.c_str(), F_OK) == 0; };
    auto kernelSays = [] { return kernelClockSynchronized().value_or(false); };
    switch (source) {
        case ClockSync::Trust: return true;
        case ClockSync::Timesyncd: return fileSays();
        case ClockSync::Kernel: return kernelSays();
        case ClockSync::Auto: return fileSays() || kernelSays();
    }
    return false;
}

}  // namespace relaisd
