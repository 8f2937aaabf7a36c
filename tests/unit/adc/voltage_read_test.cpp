// The voltage read: I2C transactions per channel, conversion, dead band,
// and the messages of a failed read.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "adc/voltage.h"
#include "case_names.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "fake_board.h"

namespace relaisd {
namespace {

using testing::FakeBoard;
using testing::Message;
using testing::StdoutCapture;
using testing::Transfer;

constexpr uint16_t kAds1 = 0x48;
constexpr uint16_t kAds2 = 0x49;

// Fixture for reads through readVoltageCallback. SetUp resets the global config, sets a factor per
// channel, gives both fake chips the raw code 1000 and installs them. TearDown drops both global
// device handles, so every test opens them afresh.
class VoltageRead : public ::testing::Test {
protected:
    FakeBoard board;
    void SetUp() override {
        config = Config{};
        config.FactorAdc1Ch0 = 2.0;
        config.FactorAdc1Ch1 = 1.0;
        config.FactorAdc1Ch2 = 1.0;
        config.FactorAdc1Ch3 = 1.0;
        config.FactorAdc2Ch0 = 10.0;
        // Code 1000 reads as 0.125 V before the factor, at 125 µV per code; the Conversion cases
        // show the same scale, where 32767 gives 4.095875 V.
        board.chips = {{kAds1, 1000}, {kAds2, 1000}};
        board.install(kAds1, kAds2);
    }
    void TearDown() override {
        adsDevice1.reset();
        adsDevice2.reset();
    }
    // Tells whether the shared global `mutex` is free, using try_lock and an immediate unlock. It
    // is checked after each read to show that every path, failing ones included, gives the
    // hardware lock back.
    static bool mutexFree() {
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    }
};

// One channel with the address it must reach and the high byte of the configuration word it must
// send.
struct ChannelCase {
    int channel;
    uint16_t address;
    uint8_t high;  // high byte of the configuration word; the low byte is 0xE3
};

class ChannelTransactions : public VoltageRead, public ::testing::WithParamInterface<ChannelCase> {};

// A read is exactly two transfers. The first writes three bytes to register 0x01. Then comes one
// wait of 1,162,790 ns. The last is a single combined transaction that writes the pointer byte
// 0x00 and reads two bytes back. The event list pins this order.
TEST_P(ChannelTransactions, ConfigWriteWaitThenOneCombinedFetch) {
    const ChannelCase& c = GetParam();
    StdoutCapture out;
    double volts = readVoltageCallback(c.channel);

    EXPECT_EQ(board.transfers, (std::vector<Transfer>{{{c.address, 0, {0x01, c.high, 0xE3}}},
                                                      {{c.address, 0, {0x00}}, {c.address, I2C_M_RD, {0, 0}}}}));
    EXPECT_EQ(board.events, (std::vector<std::string>{"transfer", "wait", "transfer"}));
    EXPECT_EQ(board.waits, std::vector<int64_t>{1'162'790});
    // The fake's code 1000 gives 0.125 V, scaled by the channel's factor: 0.25 V on channel 0,
    // 1.25 V on channel 4 and 0.125 V on the rest.
    EXPECT_DOUBLE_EQ(volts, 0.125 * (c.channel == 0 ? 2.0 : c.channel == 4 ? 10.0 : 1.0));
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(mutexFree());
}

// Channels 0 to 3 are on the first chip, and their high byte goes up by 0x10 per channel. Channel
// 4 is on the second chip and sends the same byte as channel 0.
INSTANTIATE_TEST_SUITE_P(Channels, ChannelTransactions,
                         ::testing::Values(ChannelCase{0, kAds1, 0xC3}, ChannelCase{1, kAds1, 0xD3},
                                           ChannelCase{2, kAds1, 0xE3}, ChannelCase{3, kAds1, 0xF3},
                                           ChannelCase{4, kAds2, 0xC3}));

struct CodeCase {
    int16_t raw;
    double factor;
    double expected;  // compared exactly, sign of zero included
};

class Conversion : public VoltageRead, public ::testing::WithParamInterface<CodeCase> {};

// The first chip is given the case's raw code and channel 0 the case's factor. EXPECT_EQ counts
// -0.0 and +0.0 as equal, so the sign bit is compared on its own.
TEST_P(Conversion, ScalesOutsideTheDeadBand) {
    const CodeCase& c = GetParam();
    board.chips[kAds1] = c.raw;
    config.FactorAdc1Ch0 = c.factor;
    double volts = readVoltageCallback(0);
    EXPECT_EQ(volts, c.expected);
    EXPECT_EQ(std::signbit(volts), std::signbit(c.expected)) << volts;
}

// The dead band is inclusive. ±88 codes, exactly ±0.011 V, read as +0.0 even when negative. ±89
// codes pass through and are scaled. The factor is applied after the dead band, so factor 0 keeps
// the sign of -89, and factor -1 flips -89 to +0.011125.
INSTANTIATE_TEST_SUITE_P(
    Codes, Conversion,
    ::testing::Values(CodeCase{88, 3.0, 0.0},                    // exactly 0.011 V: inside
                      CodeCase{-88, 3.0, 0.0},                   // exactly -0.011 V: inside, +0
                      CodeCase{89, 3.0, 0.011125 * 3.0},         //
                      CodeCase{-89, 3.0, -0.011125 * 3.0},       //
                      CodeCase{0, -1.0, 0.0},                    //
                      CodeCase{32767, 1.0, 4.095875},            //
                      CodeCase{-32768, 1.0, -4.096},             //
                      CodeCase{-32768, 0.5, -2.048},             //
                      CodeCase{-89, 0.0, -0.0},                  // factor 0 keeps the reading's sign
                      CodeCase{89, 0.0, 0.0},                    //
                      CodeCase{-89, -1.0, 0.011125}));

// Skips the fixture and calls readNanovolts on a pin built by hand. The pin is given the full
// scale 1,000,000,001, which 32768 does not divide.
TEST(ConversionArithmetic, NanovoltsAreTruncatedTowardZero) {
    // A range whose full scale is not a multiple of 32768 shows the rounding.
    FakeBoard board;
    board.chips = {{kAds1, -3}};
    I2cRegistry registry;
    registerI2cBus(registry, 1);
    // Both handles are opened on the same address, with an empty bus name and bus 1 as the only
    // registered bus.
    ASSERT_TRUE(openAdsDevices(registry, "", kAds1, kAds1, board.system()));
    // Replaces the device's sleep with a no-op, so the read does not really wait.
    adsDevice1->sleep = [](int64_t) {};
    AdsPin pin{adsDevice1.get(), 4, {0x01, 0xC1, 0x03}, 1'000'000'001, 0};
    Result<AdsReading> reading = readNanovolts(pin);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->raw, -3);
    EXPECT_EQ(reading->nanovolts, -91'552);  // -3 x 1,000,000,001 / 32768 = -91552.73...
    // Without the fixture's TearDown, the global handles are reset here so they do not leak into
    // later tests.
    adsDevice1.reset();
    adsDevice2.reset();
}

struct FailureCase {
    int channel;
    bool fetchFails;  // false: the chip is absent and the configuration write fails
    size_t transfers;
    size_t waits;
    std::string message;
};

class FailedRead : public VoltageRead, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRead, PrintsTheReadMessageAndGivesZero) {
    const FailureCase& c = GetParam();
    // A failing fetch is put on the first chip. For the other case, the second chip is removed, so
    // its configuration write finds no device.
    if (c.fetchFails) {
        board.failsFetch.insert(kAds1);
    } else {
        board.chips.erase(kAds2);
    }
    StdoutCapture out;
    double volts = readVoltageCallback(c.channel);
    EXPECT_EQ(volts, 0.0);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(board.transfers.size(), c.transfers);
    EXPECT_EQ(board.waits.size(), c.waits);
    EXPECT_TRUE(mutexFree());
}

// An absent chip stops the read after its one configuration write, with no wait. A failing fetch
// has already written and waited, so two transfers and one wait are counted. Both cases print the
// bus error after the channel number and return 0.0.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedRead,
    ::testing::Values(
        // No answer to the configuration write: no wait, no second transfer.
        FailureCase{4, false, 1, 0, "Fehler beim Lesen von Kanal 4: I2C-Bus 1: No such device or address\n"},
        FailureCase{2, true, 2, 1, "Fehler beim Lesen von Kanal 2: I2C-Bus 1: No such device or address\n"}),
    relaisd::testing_names::namedBy([](const FailureCase& c) { return c.fetchFails ? "fetch fails" : "chip absent"; }));

// Channels outside 0 to 4, tried here on both sides, give 0.0 and the invalid-channel line. No bus
// is touched, and the lock is left free.
TEST_F(VoltageRead, InvalidChannelTouchesNoBus) {
    for (int channel : {5, -1}) {
        StdoutCapture out;
        EXPECT_EQ(readVoltageCallback(channel), 0.0);
        EXPECT_EQ(out.text(), "Ungültiger Kanal abgefragt: " + std::to_string(channel) + "\n");
        EXPECT_TRUE(mutexFree());
    }
    EXPECT_TRUE(board.transfers.empty());
}

// While the test holds the hardware lock, the read stays pending for 50 ms and sends nothing. Once
// the lock is released, it finishes with 0.25 V, which is code 1000 times factor 2.
TEST_F(VoltageRead, ReadWaitsForTheHardwareLock) {
    mutex.lock();
    auto read = std::async(std::launch::async, [] { return readVoltageCallback(0); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(board.transfers.empty());
    mutex.unlock();
    EXPECT_DOUBLE_EQ(read.get(), 0.25);
}

// Address 1024 is given to the first converter, which serves channel 3. The read fails with the
// refused-address message before any transfer.
TEST(RefusedAddress, EveryReadOfThatConverterFailsWithoutTraffic) {
    FakeBoard board;
    board.chips = {{kAds1, 1000}};
    board.install(1024, kAds1);
    StdoutCapture out;
    EXPECT_EQ(readVoltageCallback(3), 0.0);
    EXPECT_EQ(out.text(), "Fehler beim Lesen von Kanal 3: ungültige I2C-Adresse 1024\n");
    EXPECT_TRUE(board.transfers.empty());
    adsDevice1.reset();
    adsDevice2.reset();
}

// The list always has five entries in channel order, with an empty string for each unnamed
// channel. The caller gets its own copy, so changing it does not change the next result.
TEST(ChannelNames, FiveNamesInChannelOrderEvenWhenMissing) {
    config = Config{};
    config.NameAdc1Ch0 = "Batterie";
    config.NameAdc2Ch0 = "Solar";
    std::vector<std::string> names = getVoltNamesCallback();
    EXPECT_EQ(names, (std::vector<std::string>{"Batterie", "", "", "", "Solar"}));
    names[0] = "changed";
    EXPECT_EQ(getVoltNamesCallback()[0], "Batterie");
}

}  // namespace
}  // namespace relaisd
