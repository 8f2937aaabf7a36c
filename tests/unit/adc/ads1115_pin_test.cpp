// Range and data-rate selection of newPin and the configuration words.
#include <gtest/gtest.h>

#include <string>

#include "adc/ads1115.h"

namespace relaisd {
namespace {

// The 16-bit Config word, with command[1] as its high byte and command[2] as its low byte;
// command[0] is the register pointer.
uint16_t configWord(const AdsPin& pin) { return static_cast<uint16_t>(pin.command[1] << 8 | pin.command[2]); }

// One newPin request and its expected result. An expected fullScale of 0 means that error must
// come back instead of a pin.
struct PinCase {
    int64_t maxNanovolts;
    int64_t frequencyMicrohertz;
    int quality;
    // Full-scale range in nV.
    int64_t fullScale;  // expected; 0 when an error is expected
    // Wait in ns: one sample period of the chosen rate, truncated. For example, 1e9 / 860 =
    // 1'162'790.
    int64_t wait;
    std::string error;
};

class PinSelection : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinSelection, PicksRangeAndRateByTheRules) {
    const PinCase& c = GetParam();
    AdsDevice device;
    // Mux 4 throughout, because only range, rate and errors are under test here.
    Result<AdsPin> pin = newPin(device, 4, c.maxNanovolts, c.frequencyMicrohertz, c.quality);
    if (c.fullScale == 0) {
        ASSERT_FALSE(pin);
        EXPECT_EQ(pin.error().text, c.error);
        return;
    }
    ASSERT_TRUE(pin) << pin.error().text;
    EXPECT_EQ(pin->fullScaleNanovolts, c.fullScale);
    EXPECT_EQ(pin->waitNanoseconds, c.wait);
    // The pin must point at the device it was made for.
    EXPECT_EQ(pin->device, &device);
}

// Multiply a frequency in Hz by this to get µHz, as newPin takes them.
constexpr int64_t kHz = 1'000'000;  // in µHz

// Worked case: 128 Hz + 1 µHz with hint 1 rules out 128 SPS, so the slowest rate still fast enough
// is 250 SPS and the wait is 1e9 / 250 = 4'000'000 ns. A negative voltage gets the smallest range.
// Any hint other than 0 or 1 is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, PinSelection,
    ::testing::Values(
        // Ranges: smallest full scale not below the request, boundaries included.
        PinCase{-1, 128 * kHz, 0, 256'000'000, 1'162'790, ""},
        PinCase{256'000'000, 128 * kHz, 0, 256'000'000, 1'162'790, ""},
        PinCase{256'000'001, 128 * kHz, 0, 512'000'000, 1'162'790, ""},
        PinCase{2'048'000'000, 128 * kHz, 0, 2'048'000'000, 1'162'790, ""},
        PinCase{4'096'000'000, 128 * kHz, 0, 4'096'000'000, 1'162'790, ""},
        PinCase{4'096'000'001, 128 * kHz, 0, 6'144'000'000, 1'162'790, ""},
        PinCase{6'144'000'000, 128 * kHz, 0, 6'144'000'000, 1'162'790, ""},
        PinCase{6'144'000'001, 128 * kHz, 0, 0, 0,
                "Spannung 6144000001 nV ist größer als die höchste messbare Spannung von 6.144 V"},
        // Rates: candidates meet the frequency; hint 0 the fastest, hint 1 the slowest.
        PinCase{4'096'000'000, 128 * kHz, 1, 4'096'000'000, 7'812'500, ""},
        PinCase{4'096'000'000, 128 * kHz + 1, 1, 4'096'000'000, 4'000'000, ""},
        PinCase{4'096'000'000, 0, 1, 4'096'000'000, 125'000'000, ""},
        PinCase{4'096'000'000, 475 * kHz, 1, 4'096'000'000, 2'105'263, ""},
        PinCase{4'096'000'000, 860 * kHz, 1, 4'096'000'000, 1'162'790, ""},
        PinCase{4'096'000'000, 860 * kHz + 1, 0, 0, 0,
                "Frequenz 860000001 µHz ist größer als die höchste Datenrate von 860 Hz"},
        PinCase{4'096'000'000, 128 * kHz, 2, 0, 0, "Qualitätswert 2 wird nicht erkannt"},
        PinCase{4'096'000'000, 128 * kHz, -1, 0, 0, "Qualitätswert -1 wird nicht erkannt"}));

struct WordCase {
    uint8_t mux;
    int64_t maxNanovolts;
    int64_t frequencyMicrohertz;
    int quality;
    uint16_t word;
};

class ConfigurationWord : public ::testing::TestWithParam<WordCase> {};

// Each case fixes mux, range and rate and expects the exact Config word.
TEST_P(ConfigurationWord, ComesFromMuxGainAndRate) {
    const WordCase& c = GetParam();
    AdsDevice device;
    Result<AdsPin> pin = newPin(device, c.mux, c.maxNanovolts, c.frequencyMicrohertz, c.quality);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->command[0], 0x01);  // pointer: Config register
    EXPECT_EQ(configWord(*pin), c.word) << std::hex << configWord(*pin);
    EXPECT_EQ(pin->mux, c.mux);
}

// The first four cases differ only in mux, and so only in the word's high nibble.
INSTANTIATE_TEST_SUITE_P(
    Words, ConfigurationWord,
    ::testing::Values(
        // The settings every channel of this system uses: ±4.096 V, 860 SPS.
        WordCase{4, 4'096'000'000, 128 * kHz, 0, 0xC3E3}, WordCase{5, 4'096'000'000, 128 * kHz, 0, 0xD3E3},
        WordCase{6, 4'096'000'000, 128 * kHz, 0, 0xE3E3}, WordCase{7, 4'096'000'000, 128 * kHz, 0, 0xF3E3},
        // Other ranges and rates move only their own fields.
        WordCase{4, 6'144'000'000, 0, 1, 0xC103},        // ±6.144 V, 8 SPS
        WordCase{7, 256'000'000, 251 * kHz, 1, 0xFBC3},  // ±0.256 V, 475 SPS
        WordCase{5, 1'000'000'000, 100 * kHz, 1, 0xD783}));  // ±1.024 V, 128 SPS

// With a rate table of only 8 and 16 SPS, a 128 Hz request cannot be met, so the error names this
// device's highest rate, not the chip's usual 860 Hz.
TEST(PinSelection, UsesTheDevicesOwnRateTable) {
    AdsDevice device;
    device.dataRates = {{8, 0x00}, {16, 0x20}};
    Result<AdsPin> pin = newPin(device, 4, 4'096'000'000, 128 * kHz, 0);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().text, "Frequenz 128000000 µHz ist größer als die höchste Datenrate von 16 Hz");
}

}  // namespace
}  // namespace relaisd
