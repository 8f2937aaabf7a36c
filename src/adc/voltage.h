// Voltage acquisition: the two ADS1115 converters and the five channels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adc/ads1115.h"
#include "adc/read_failure_log.h"
#include "core/result.h"
#include "hw/i2c_bus.h"

namespace relaisd {

// The two converters on the one bus; set once at startup, never replaced.
extern std::shared_ptr<AdsDevice> adsDevice1;
extern std::shared_ptr<AdsDevice> adsDevice2;

// Resolves `busName`, opens that bus and sets adsDevice1/adsDevice2 at the
// two addresses. Fails only when the bus cannot be found or opened.
Status openAdsDevices(const I2cRegistry& registry, std::string_view busName, uint16_t address1,
                      uint16_t address2, I2cSystem system);

// Stage 4: opens the configured I2C bus and makes adsDevice1/adsDevice2.
// Fatal stop "I2C Bus Fehler: <reason>" when the bus cannot be opened.
void initAdsDevices();

// Scaled voltage of channel 0..4 in volts; every failure prints its
// message and gives nothing.
std::optional<double> readVoltage(int channel);

// The same read without its message: a failure is the message's text
// (without the line feed) as the error.
Result<double> measureVoltage(int channel);

// The step between two readings of a channel, in volts: one code of the
// ±4.096 V range (125 µV) times the channel's factor, as a positive number.
double voltageResolution(int channel);

// The same for the web: every failure gives 0.
double readVoltageCallback(int channel);

// The five channels one after another, each read under the hardware lock.
std::array<std::optional<double>, 5> readVoltageRound();

// The sampler's round: the same five reads, but their failures are told
// through `log`, one line when a run of failing rounds begins and one when
// it ends, instead of a line per failed read.
std::array<std::optional<double>, 5> readSamplerRound(ReadFailureLog& log);

// The five channel names in channel order.
std::vector<std::string> getVoltNamesCallback();

}  // namespace relaisd
