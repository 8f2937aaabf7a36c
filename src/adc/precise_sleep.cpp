#include "adc/precise_sleep.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace relaisd {

void sleepPrecisely(int64_t nanoseconds) {
    // The kernel's default slack of 50 µs would add about 4 % to every
    // conversion wait.
    thread_local bool slackLowered = false;
    if (!slackLowered) {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        slackLowered = true;
    }
    if (nanoseconds <= 0) return;

    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    constexpr int64_t kPerSecond = 1'000'000'000;
    int64_t total = static_cast<int64_t>(deadline.tv_nsec) + nanoseconds % kPerSecond;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / kPerSecond + total / kPerSecond);
    deadline.tv_nsec = static_cast<long>(total % kPerSecond);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace relaisd
