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
    // Timer wake-ups still arrive tens of microseconds late (about 55 us on
    // a loaded VM), five times per status document. So the kernel wakes us a
    // little early and the rest is a short spin on the vDSO clock; the wait
    // is never shorter than asked and the spin costs CPU only while a
    // conversion is running.
    constexpr int64_t kSpinTail = 60'000;
    timespec wake = deadline;
    wake.tv_nsec -= kSpinTail;
    if (wake.tv_nsec < 0) {
        wake.tv_nsec += kPerSecond;
        wake.tv_sec -= 1;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    auto reached = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    };
    while (!reached()) {
    }
}

}  // namespace relaisd
