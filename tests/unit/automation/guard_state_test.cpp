// The state machine of one guard, driven by readings at times of our own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "automation/guard_state.h"

namespace relaisd {
namespace {

// Trips when below 11.8 V for 30 s, and releases when above 12.6 V for 300 s, on relay 1.
GuardRule lowBattery() {
    GuardRule r;
    r.name = "Tiefentladung";
    r.channelName = "Batterie";
    r.below = true;
    r.threshold = 11.8;
    r.forS = 30;
    r.release = 12.6;
    r.releaseForS = 300;
    r.relayId = 1;
    return r;
}

// A reading at a second since the start; nullopt: the read failed.
struct Step {
    double atS;
    std::optional<double> volts;
};

// Label of an event in the strings that run returns.
const char* name(GuardEvent e) {
    switch (e) {
        case GuardEvent::None: return "-";
        case GuardEvent::Trip: return "Trip";
        case GuardEvent::Release: return "Release";
        case GuardEvent::NoReadings: return "NoReadings";
    }
    return "?";
}

// The events in order, "-" dropped, "@second" after each.
std::string run(const GuardRule& rule, const std::vector<Step>& steps) {
    // Time zero of the guard clock stands for the start. The guard begins armed there.
    const GuardClock::time_point start{};
    GuardState state = armedGuard(start);
    std::string out;
    for (const Step& s : steps) {
        // Fractional seconds are turned into clock ticks. The label in the output keeps only the
        // whole seconds.
        const auto at = start + std::chrono::duration_cast<GuardClock::duration>(std::chrono::duration<double>(s.atS));
        GuardEvent e = stepGuard(rule, state, s.volts, at);
        if (e == GuardEvent::None) continue;
        if (!out.empty()) out += ' ';
        out += name(e) + std::string("@") + std::to_string(static_cast<int>(s.atS));
    }
    return out;
}

// Comparisons are strict: 11.8 is not below 11.8, and 12.6 is not above 12.6. A run above the
// threshold resets the trip timer. NaN, infinity and nullopt all count as failed reads and leave
// the timer alone. NoReadings comes once 30 s pass without a valid reading, counted from the start
// or the last valid one, and only once until a valid reading comes again. In the dip case, the
// release timer restarts at 301, so release comes at 601.
TEST(GuardState, TimingRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string events;
    };
    const Case cases[] = {
        {"trips once for_s has passed", {{0, 11.7}, {29, 11.7}, {30, 11.7}, {31, 11.0}}, "Trip@30"},
        {"a dip shorter than for_s", {{0, 11.7}, {29, 11.7}, {30, 11.9}, {40, 11.7}, {69, 11.7}}, ""},
        {"exactly the threshold is not below it", {{0, 11.8}, {100, 11.8}}, ""},
        {"flapping around the threshold never trips",
         {{0, 11.79}, {10, 11.81}, {20, 11.79}, {30, 11.81}, {40, 11.79}, {50, 11.81}, {60, 11.79}},
         ""},
        {"failed reads neither trip nor reset the timer",
         {{0, 11.7}, {10, std::nullopt}, {20, nan}, {25, inf}, {30, 11.7}},
         "Trip@30"},
        {"failed reads alone never trip",
         {{0, 11.7}, {10, std::nullopt}, {40, std::nullopt}, {50, std::nullopt}},
         "NoReadings@40"},
        {"silence told once, and again after a valid reading",
         {{0, std::nullopt}, {30, std::nullopt}, {31, std::nullopt}, {40, 12.0}, {70, std::nullopt}, {71, nan}},
         "NoReadings@30 NoReadings@70"},
        {"releases past release for release_for_s",
         {{0, 11}, {30, 11}, {40, 12.7}, {339, 12.7}, {340, 12.7}},
         "Trip@30 Release@340"},
        {"between threshold and release stays tripped",
         {{0, 11}, {30, 11}, {40, 12.6}, {400, 12.0}, {800, 12.6}},
         "Trip@30"},
        {"a dip during release starts its timer again",
         {{0, 11}, {30, 11}, {40, 12.7}, {300, 12.5}, {301, 12.7}, {600, 12.7}, {601, 12.7}},
         "Trip@30 Release@601"},
        {"failed reads do not reset the release timer",
         {{0, 11}, {30, 11}, {40, 12.7}, {50, std::nullopt}, {60, std::nullopt}, {340, 12.7}},
         "Trip@30 Release@340"},
        {"trips again after a release",
         {{0, 11}, {30, 11}, {40, 13}, {340, 13}, {350, 11}, {380, 11}},
         "Trip@30 Release@340 Trip@380"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(lowBattery(), c.steps), c.events) << c.name;
}

// Above-guard with zero times. 14.4 is not above 14.4, so the trip comes at 14.5. 13.8 is not
// below the 13.8 release, so the release waits for 13.7.
TEST(GuardState, AboveAndZeroTimes) {
    GuardRule high = lowBattery();
    high.below = false;
    high.threshold = 14.4;
    high.release = 13.8;
    high.forS = 0;
    high.releaseForS = 0;
    EXPECT_EQ(run(high, {{0, 14.4}, {1, 14.5}, {2, 14.0}, {3, 13.8}, {4, 13.7}}), "Trip@1 Release@4");
}

// With zero times and one instant, 11 trips, 13 releases and 11 trips again. A failed read
// afterwards changes neither the count of 2 nor the last valid value.
TEST(GuardState, CountsTripsAndKeepsTheLastValue) {
    GuardRule rule = lowBattery();
    rule.forS = 0;
    rule.releaseForS = 0;
    GuardState state = armedGuard({});
    stepGuard(rule, state, 11.0, {});
    stepGuard(rule, state, 13.0, {});
    stepGuard(rule, state, 11.0, {});
    stepGuard(rule, state, std::nullopt, {});
    EXPECT_TRUE(state.tripped);
    EXPECT_EQ(state.trips, 2u);
    EXPECT_EQ(state.lastValue, 11.0);
}

}  // namespace
}  // namespace relaisd
