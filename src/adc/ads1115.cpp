/*
 * Prepares and runs single-shot conversions on ADS1115 converters over a shared I2C bus. newPin
 * turns a wanted range, frequency and quality into an AdsPin that holds the ready configuration
 * write, the full scale and the wait. readNanovolts then, under the device mutex, sends that
 * write, sleeps for the wait, reads the conversion register and scales the signed code.
 */
#include "adc/ads1115.h"

#include <algorithm>

namespace relaisd {

// Ordered by ascending full scale; newPin takes the first entry that fits.
const std::array<AdsGain, 6> kAdsGains{{
    {256'000'000, 0x0A00},
    {512'000'000, 0x0800},
    {1'024'000'000, 0x0600},
    {2'048'000'000, 0x0400},
    {4'096'000'000, 0x0200},
    {6'144'000'000, 0x0000},
}};

const std::array<AdsDataRate, 8> kAdsDataRates{{
    {8, 0x00},
    {16, 0x20},
    {32, 0x40},
    {64, 0x60},
    {128, 0x80},
    {250, 0xA0},
    {475, 0xC0},
    {860, 0xE0},
}};

namespace {

// OS = 1 (start one conversion), MODE = 1 (single-shot), COMP_QUE = 11
// (comparator off); COMP_MODE, COMP_POL and COMP_LAT stay 0.
constexpr uint16_t kSingleShotBase = 0x8103;
constexpr uint8_t kPointerConversion = 0x00;
constexpr uint8_t kPointerConfig = 0x01;

}  // namespace

std::shared_ptr<AdsDevice> makeAdsDevice(std::shared_ptr<I2cBus> bus, uint16_t address) {
    auto device = std::make_shared<AdsDevice>();
    device->bus = std::move(bus);
    device->address = address;
    return device;
}

Result<AdsPin> newPin(AdsDevice& device, uint8_t mux, int64_t maxNanovolts, int64_t frequencyMicrohertz,
                      int quality) {
    const AdsGain* gain = nullptr;
    for (const AdsGain& candidate : kAdsGains) {
        // First fit: 4,096,000,000 nV skips the four smaller ranges and takes the 4.096 V entry,
        // mask 0x0200.
        if (candidate.fullScaleNanovolts >= maxNanovolts) {
            gain = &candidate;
            break;
        }
    }
    // Reached only when the maximum is above 6,144,000,000 nV.
    if (!gain) {
        return makeError("Spannung " + std::to_string(maxNanovolts) +
                         " nV ist größer als die höchste messbare Spannung von 6.144 V");
    }

    if (quality != 0 && quality != 1) {
        return makeError("Qualitätswert " + std::to_string(quality) + " wird nicht erkannt");
    }
    // Candidates are the rates that meet the requested frequency; quality 0
    // takes the fastest, quality 1 the slowest.
    const AdsDataRate* rate = nullptr;
    int64_t highest = 0;
    // Uses the device's own rate list; highest feeds only the error text.
    for (const AdsDataRate& candidate : device.dataRates) {
        highest = std::max(highest, candidate.samplesPerSecond);
        // Rates are in Hz and the request is in µHz, so each rate is scaled by 10^6; for example
        // 128,000,000 µHz keeps 128 Hz and faster.
        if (candidate.samplesPerSecond * 1'000'000 < frequencyMicrohertz) continue;
        bool better = !rate || (quality == 0 ? candidate.samplesPerSecond > rate->samplesPerSecond
                                             : candidate.samplesPerSecond < rate->samplesPerSecond);
        if (better) rate = &candidate;
    }
    if (!rate) {
        return makeError("Frequenz " + std::to_string(frequencyMicrohertz) +
                         " µHz ist größer als die höchste Datenrate von " + std::to_string(highest) + " Hz");
    }

    // Example: 4.096 V, mux 4 and 860 sps give 0x8103 | 0x0200 | 0x4000 | 0xE0 = 0xC3E3.
    uint16_t word = kSingleShotBase | gain->mask | static_cast<uint16_t>((mux & 0x7) << 12) | rate->mask;
    AdsPin pin;
    pin.device = &device;
    pin.mux = mux;
    pin.command = {kPointerConfig, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};
    pin.fullScaleNanovolts = gain->fullScaleNanovolts;
    // One sample period, truncated: 1,000,000,000 / 860 = 1,162,790 ns.
    pin.waitNanoseconds = 1'000'000'000 / rate->samplesPerSecond;
    return pin;
}

Result<AdsReading> readNanovolts(const AdsPin& pin) {
    AdsDevice& device = *pin.device;
    // The lock spans write, wait and read, so another pin on the same converter cannot reconfigure
    // it mid-conversion.
    std::lock_guard hold(device.lock);

    if (Status started = i2cTransfer(*device.bus, device.address, pin.command, {}); !started) {
        return started.error();  // nothing started, so nothing to wait for
    }
    device.sleep(pin.waitNanoseconds);

    const uint8_t pointer[1] = {kPointerConversion};
    uint8_t result[2] = {};
    if (Status fetched = i2cTransfer(*device.bus, device.address, pointer, result); !fetched) {
        return fetched.error();
    }
    // The bytes arrive MSB first and are taken as two's complement, so 0xFFFF is -1. At 4.096 V,
    // code 8000 gives 8000 × 4,096,000,000 / 32768 = 1,000,000,000 nV.
    auto raw = static_cast<int16_t>(static_cast<uint16_t>(result[0] << 8 | result[1]));
    // Signed 64-bit, truncated toward zero: exactly raw x 125,000 nV at 4.096 V.
    int64_t nanovolts = static_cast<int64_t>(raw) * pin.fullScaleNanovolts / 32768;
    return AdsReading{nanovolts, raw};
}

}  // namespace relaisd
