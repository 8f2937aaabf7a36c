/*
 * Reads the five configured voltage channels through two ADS1115 handles held in globals.
 * openAdsDevices resolves the bus name, opens the bus with the given I2cSystem and makes both
 * handles on it; initAdsDevices does this with the Linux system and stops on failure. Every read
 * goes through readHeld under the hardware lock: build a pin, convert, zero the dead band, then
 * scale by the channel's configured factor. The public readers differ in how they report failures:
 * printing each one, returning it, or collecting a round's failures for ReadFailureLog.
 */
#include "adc/voltage.h"

#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "hw/hardware.h"

namespace relaisd {

// Null until openAdsDevices succeeds; readHeld reports a channel on a null handle as not set up.
std::shared_ptr<AdsDevice> adsDevice1;
std::shared_ptr<AdsDevice> adsDevice2;

namespace {

// Every read asks for the same thing: up to 4.096 V, at least 128 Hz, the
// fastest rate that meets it (860 samples per second).
constexpr int64_t kMaxNanovolts = 4'096'000'000;
// 128 Hz in µHz.
constexpr int64_t kFrequencyMicrohertz = 128'000'000;
constexpr int kQuality = 0;

// Readings within ±11 mV (codes -88..88 at 4.096 V) are taken as no voltage.
constexpr double kDeadBandVolts = 0.011;

struct VoltageChannel {
    // Points at the global shared_ptr instead of copying it, so the table sees handles made after
    // static initialization.
    const std::shared_ptr<AdsDevice>* device;
    uint8_t mux;  // AINx against GND
    // A member pointer into Config, read on every call so a reloaded factor takes effect.
    double Config::*factor;
};

// The array index is the channel number: 0..3 are AIN0..AIN3 of the first converter and 4 is AIN0
// of the second.
const std::array<VoltageChannel, 5> kChannels{{
    {&adsDevice1, 4, &Config::FactorAdc1Ch0},
    {&adsDevice1, 5, &Config::FactorAdc1Ch1},
    {&adsDevice1, 6, &Config::FactorAdc1Ch2},
    {&adsDevice1, 7, &Config::FactorAdc1Ch3},
    {&adsDevice2, 4, &Config::FactorAdc2Ch0},
}};

}  // namespace

Status openAdsDevices(const I2cRegistry& registry, std::string_view busName, uint16_t address1,
                      uint16_t address2, I2cSystem system) {
    Result<int> number = lookupI2cBus(registry, busName);
    if (!number) return number.error();
    // One bus object is shared by both handles.
    Result<std::shared_ptr<I2cBus>> bus = openI2cBus(*number, std::move(system));
    if (!bus) return bus.error();
    adsDevice1 = makeAdsDevice(*bus, address1);
    adsDevice2 = makeAdsDevice(*bus, address2);
    return {};
}

void initAdsDevices() {
    Status opened = openAdsDevices(hardware.i2c, config.I2CBus, config.ADS1115Address1, config.ADS1115Address2,
                                   linuxI2cSystem());
    if (!opened) fatalStop("I2C Bus Fehler: " + opened.error().text);
}

namespace {

// One read with the hardware lock held by the caller; a failure is the
// text of its message, without the line feed.
Result<double> readHeld(int channel) {
    // For example -1 or 5 becomes an error instead of an out-of-bounds index.
    if (channel < 0 || channel >= static_cast<int>(kChannels.size()))
        return makeError("Ungültiger Kanal abgefragt: " + std::to_string(channel));
    const VoltageChannel& entry = kChannels[static_cast<size_t>(channel)];
    const std::shared_ptr<AdsDevice>& device = *entry.device;
    if (!device)
        return makeError("Fehler beim Erzeugen des Pins für Kanal " + std::to_string(channel) +
                         ": Wandler nicht eingerichtet");

    Result<AdsPin> pin = newPin(*device, entry.mux, kMaxNanovolts, kFrequencyMicrohertz, kQuality);
    if (!pin)
        return makeError("Fehler beim Erzeugen des Pins für Kanal " + std::to_string(channel) + ": " +
                         pin.error().text);
    Result<AdsReading> reading = readNanovolts(*pin);
    if (!reading)
        return makeError("Fehler beim Lesen von Kanal " + std::to_string(channel) + ": " + reading.error().text);

    double volts = static_cast<double>(reading->nanovolts) / 1e9;
    // Example: code 80 is 10 mV, inside the band, so 0.0 is returned before the factor; code 89 is
    // 11.125 mV and gets scaled.
    if (-kDeadBandVolts <= volts && volts <= kDeadBandVolts) return 0.0;
    return volts * (config.*entry.factor);  // a reload changes it under the hardware lock
}

}  // namespace

// Prints any failure itself and returns nothing, so callers see only a missing value.
std::optional<double> readVoltage(int channel) {
    // Held for the whole call, messages included.
    std::lock_guard hold(mutex);
    Result<double> volts = readHeld(channel);
    if (!volts) {
        printOut(volts.error().text + "\n");
        return std::nullopt;
    }
    return *volts;
}

// The same read, but the failure is handed back unprinted for the caller to report.
Result<double> measureVoltage(int channel) {
    std::lock_guard hold(mutex);
    return readHeld(channel);
}

double voltageResolution(int channel) {
    // An unknown channel has resolution 0.
    if (channel < 0 || channel >= static_cast<int>(kChannels.size())) return 0;
    // 4.096 / 32768 gives 125 µV per code, times the absolute factor, so a negative factor still
    // gives a positive step.
    const double voltsPerCode = static_cast<double>(kMaxNanovolts) / 1e9 / 32768;
    return voltsPerCode * std::fabs(config.*kChannels[static_cast<size_t>(channel)].factor);
}

// A failed read has already been printed and reads as 0 V here.
double readVoltageCallback(int channel) { return readVoltage(channel).value_or(0); }

// Each channel takes the lock on its own, so other readers can run between channels.
std::array<std::optional<double>, 5> readVoltageRound() {
    std::array<std::optional<double>, 5> volts;
    for (int channel = 0; channel < 5; ++channel) volts[static_cast<size_t>(channel)] = readVoltage(channel);
    return volts;
}

// Uses measureVoltage so single failures are not printed; the log decides whether the round prints
// a line.
std::array<std::optional<double>, 5> readSamplerRound(ReadFailureLog& log) {
    std::array<std::optional<double>, 5> volts;
    std::vector<std::string> errors;
    for (int channel = 0; channel < 5; ++channel) {
        Result<double> read = measureVoltage(channel);
        if (read)
            volts[static_cast<size_t>(channel)] = *read;
        else
            errors.push_back(read.error().text);
    }
    if (std::optional<std::string> line = log.noteRound(errors)) printOut(*line);
    return volts;
}

std::vector<std::string> getVoltNamesCallback() {
    std::shared_lock reading(configLock);  // a reload may rename them
    return {config.NameAdc1Ch0, config.NameAdc1Ch1, config.NameAdc1Ch2, config.NameAdc1Ch3, config.NameAdc2Ch0};
}

}  // namespace relaisd
