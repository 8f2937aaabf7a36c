// The ADS1115 converter: handles on the shared I2C bus, prepared inputs
// (range, data rate, configuration word) and single-shot conversions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adc/precise_sleep.h"
#include "core/result.h"
#include "hw/i2c_bus.h"

namespace relaisd {

// A full-scale range and its PGA[2:0] bits (11..9) of the Config register.
struct AdsGain {
    int64_t fullScaleNanovolts;
    uint16_t mask;
};

// A data rate in samples per second and its DR[2:0] bits (7..5).
struct AdsDataRate {
    int64_t samplesPerSecond;
    uint16_t mask;
};

// The six ranges, smallest full scale first.
extern const std::array<AdsGain, 6> kAdsGains;
// The eight rates, slowest first.
extern const std::array<AdsDataRate, 8> kAdsDataRates;

struct AdsDevice {
    std::shared_ptr<I2cBus> bus;  // shared by both converters
    uint16_t address = 0;          // sent in every message
    std::string name = "ADS1115";
    std::vector<AdsDataRate> dataRates{kAdsDataRates.begin(), kAdsDataRates.end()};
    std::mutex lock;  // held from the configuration write to the result read
    // Waits between starting a conversion and fetching it; tests swap it.
    std::function<void(int64_t nanoseconds)> sleep = sleepPrecisely;
};

// A handle at `address` on `bus`; sends nothing, so it cannot fail.
std::shared_ptr<AdsDevice> makeAdsDevice(std::shared_ptr<I2cBus> bus, uint16_t address);

// One prepared input; holds no resource and is made anew for every read.
struct AdsPin {
    AdsDevice* device = nullptr;
    uint8_t mux = 0;                    // MUX[2:0] code, 4..7 for AINx against GND
    std::array<uint8_t, 3> command{};   // pointer 0x01, then the config word, MSB first
    int64_t fullScaleNanovolts = 0;
    int64_t waitNanoseconds = 0;
};

// Picks the smallest range that holds `maxNanovolts` and, among the rates of
// at least `frequencyMicrohertz`, the fastest (quality 0) or the slowest
// (quality 1). Sends nothing.
Result<AdsPin> newPin(AdsDevice& device, uint8_t mux, int64_t maxNanovolts, int64_t frequencyMicrohertz,
                      int quality);

struct AdsReading {
    int64_t nanovolts;
    int16_t raw;
};

// One single-shot conversion: configuration write, wait, then the pointer
// write of the Conversion register and the 2-byte read as one transfer.
Result<AdsReading> readNanovolts(const AdsPin& pin);

}  // namespace relaisd
