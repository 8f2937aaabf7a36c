// Voltage acquisition: the two ADS1115 converters and the five channels.
#pragma once

#include <string>
#include <vector>

namespace relaisd {

// Stage 4: opens the configured I2C bus and makes adsDevice1/adsDevice2.
// Fatal stop "I2C Bus Fehler: %v" when the bus cannot be opened.
void initAdsDevices();

// Scaled voltage of channel 0..4 in volts; every failure prints and gives 0.
double readVoltageCallback(int channel);

// The five channel names in channel order.
std::vector<std::string> getVoltNamesCallback();

}  // namespace relaisd
