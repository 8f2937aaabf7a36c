// Voltages on MQTT: the decimals a channel resolves, the payload's text,
// and when a channel's value goes out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "mqtt/voltage_payload.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

TEST(VoltagePayload, DecimalsFollowTheChannelsResolution) {
    const struct {
        double resolution;
        int decimals;
    } cases[] = {
        {0.000125, 4},      // factor 1: 125 µV per step
        {0.00125, 3},       // factor 10
        {0.001, 3},         // exactly a power of ten
        {0.00055, 4},       // factor 4.4
        {0.0125, 2},        // factor 100
        {1.0, 0},           // a step of a whole volt
        {5.0, 0},           //
        {0.0, 0},           // factor 0: the channel never changes
        {1e-15, 9},         // capped
        {std::nan(""), 0},  //
    };
    for (const auto& c : cases) EXPECT_EQ(displayDecimals(c.resolution), c.decimals) << c.resolution;
}

TEST(VoltagePayload, RoundedWithoutTrailingZeros) {
    const struct {
        double volts;
        int decimals;
        const char* payload;
    } cases[] = {
        {18.026249999999997, 4, "18.0262"},  // the noise a recorder would otherwise keep
        {12.5, 4, "12.5"},
        {1.0, 4, "1"},
        {0.30000000000000004, 3, "0.3"},
        {-0.0, 4, "0"},
        {-0.00001, 4, "0"},  // rounds to a negative zero
        {-3.25, 2, "-3.25"},
        {230.49, 0, "230"},
        {0.011125, 4, "0.0111"},
    };
    for (const auto& c : cases) EXPECT_EQ(voltagePayload(c.volts, c.decimals), c.payload) << c.volts;
}

TEST(VoltagePayload, PublishedOnAChangeOrAfterTheInterval) {
    const VoltagePublishRule rule{60s, 0.05};
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const SentVoltage nothing{};
    const SentVoltage sent{true, 12.5, t0};
    const SentVoltage unavailable{true, std::nullopt, t0};
    const struct {
        const char* name;
        const SentVoltage& last;
        std::optional<double> reading;
        std::chrono::seconds after;
        bool due;
    } cases[] = {
        {"the first value", nothing, 12.5, 0s, true},
        {"the first failure", nothing, std::nullopt, 0s, true},
        {"unchanged", sent, 12.5, 0s, false},
        {"unchanged long after", sent, 12.5, 3600s, false},
        {"a small change soon", sent, 12.52, 10s, false},
        {"a small change after the interval", sent, 12.52, 60s, true},
        {"a change by the threshold", sent, 12.45, 1s, true},  // 12.5 - 12.45 is a little below 0.05 in binary
        {"a large drop", sent, 11.0, 0s, true},
        {"the read fails", sent, std::nullopt, 0s, true},
        {"still failing", unavailable, std::nullopt, 3600s, false},
        {"a reading again", unavailable, 12.5, 0s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(voltageDue(c.last, c.reading, rule, t0 + c.after), c.due) << c.name;

    // Threshold 0: every change of the rounded value, at once.
    EXPECT_TRUE(voltageDue(sent, 12.5001, {60s, 0.0}, t0));
}

}  // namespace
}  // namespace relaisd
