// The conversion wait never ends early and runs with a low timer slack.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <thread>

#include "adc/precise_sleep.h"

namespace relaisd {
namespace {

TEST(PreciseSleep, NeverShortAndLowersTheSlackOfItsThread) {
    std::thread([] {
        ASSERT_GT(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
        for (int i = 0; i < 20; ++i) {
            auto start = std::chrono::steady_clock::now();
            sleepPrecisely(1'162'790);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(1'162'790));
        }
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
    }).join();
}

}  // namespace
}  // namespace relaisd
