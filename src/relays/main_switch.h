// The main switch (relay ID 1): a GPIO pin driven High for on, Low for off.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "hw/gpio.h"

namespace relaisd {

using RelaisPinMap = std::map<int32_t, std::shared_ptr<GpioPin>>;

// Relay ID to GPIO pin; only ID 1 is ever entered (by initMainSwitch).
extern RelaisPinMap relaisMap;

// The work of initMainSwitch on explicit data: every State off; then every
// ID-1 entry in table order looked up in `gpio`, driven Low and entered in
// `into` under 1 (a later entry replaces an earlier one). Stops at the first
// entry that fails, with the startup's fatal message as the error text.
Status setUpMainSwitch(std::vector<RelaisConf>& relais, const GpioRegistry& gpio, RelaisPinMap& into);

// Stage 5: setUpMainSwitch on config.Relais, hardware.gpio and relaisMap;
// fatal stop on a missing or failing pin.
void initMainSwitch();

// Drives the registered main-switch pin, if any; the outcome is not looked at.
void driveMainSwitch(Level level);

// The stop path's switch-off; the caller holds `mutex`.
void mainSwitchOff();

}  // namespace relaisd
