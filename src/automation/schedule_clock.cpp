/*
 * Asks the system for local time through the C library's time zone, and asks a file's existence or
 * the kernel's status flag whether the clock is synchronised.
 */
#include "automation/schedule_clock.h"

#include <sys/timex.h>
#include <unistd.h>

#include <ctime>

#include "core/local_time.h"

namespace relaisd {

LocalTime systemLocalTime(WallClock::time_point at) {
    // Sub-second parts are dropped first; a failed conversion gives a default LocalTime.
    return localTimeAt(WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(at))).value_or(LocalTime{});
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
        // The file is checked first; the kernel is asked only when the file is absent.
        case ClockSync::Auto: return fileSays() || kernelSays();
    }
    return false;
}

}  // namespace relaisd
