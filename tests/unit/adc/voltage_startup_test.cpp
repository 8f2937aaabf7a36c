// Stage 4: the fatal bus messages and the two handles on one bus.
#include <gtest/gtest.h>

#include "adc/voltage.h"
#include "case_names.h"
#include "core/config.h"
#include "fake_board.h"
#include "hw/hardware.h"

namespace relaisd {
namespace {

struct FatalCase {
    std::vector<int> registeredBuses;
    std::string busName;
    std::string message;  // regular expression matched against standard error
};

class StartupBusFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupBusFailure, EndsWithTheFatalBusLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase& c = GetParam();
    hardware.i2c = I2cRegistry{};
    for (int n : c.registeredBuses) registerI2cBus(hardware.i2c, n);
    config = Config{};
    config.I2CBus = c.busName;
    EXPECT_EXIT(initAdsDevices(), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + c.message + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartupBusFailure,
    ::testing::Values(
        FatalCase{{}, "", "I2C Bus Fehler: kein I2C-Bus gefunden"},
        FatalCase{{1}, "i2c1", "I2C Bus Fehler: I2C-Bus \"i2c1\" nicht gefunden"},
        // Registered, but its device file is gone: the real open(2) says so.
        FatalCase{{9999}, "I2C9999", "I2C Bus Fehler: I2C-Bus 9999 ist nicht konfiguriert: No such file or directory"}),
    relaisd::testing_names::namedBy([](const FatalCase& c) {
        return c.busName.empty() ? std::string("no bus") : c.busName;
    }));

TEST(StartupHandles, BothConvertersShareTheBusAndNothingIsSent) {
    testing::FakeBoard board;
    I2cRegistry registry;
    registerI2cBus(registry, 4);
    registerI2cBus(registry, 2);
    // A missing "ads1115_address_1" leaves address 0; that is no startup failure.
    ASSERT_TRUE(openAdsDevices(registry, "", 0, 0x4A, board.system()));
    ASSERT_TRUE(adsDevice1 && adsDevice2);
    EXPECT_EQ(adsDevice1->bus, adsDevice2->bus);
    EXPECT_EQ(adsDevice1->bus->number, 2);
    EXPECT_EQ(adsDevice1->address, 0);
    EXPECT_EQ(adsDevice2->address, 0x4A);
    EXPECT_EQ(adsDevice1->name, "ADS1115");
    EXPECT_EQ(adsDevice1->dataRates.size(), 8u);
    EXPECT_TRUE(board.transfers.empty());
    adsDevice1.reset();
    adsDevice2.reset();
}

}  // namespace
}  // namespace relaisd
