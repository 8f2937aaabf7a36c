// The main switch (relay ID 1): a GPIO pin driven High for on, Low for off.
#pragma once

#include <chrono>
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

// Drives the registered main-switch pin, if any; without a pin it succeeds.
// A failure carries the hardware layer's text.
Status driveMainSwitch(Level level);

// How the stop path's switch-off insists on a pin that refuses.
struct SwitchOffRetry {
    int attempts = 5;
    std::chrono::milliseconds pause{100};
};

// The stop path's switch-off (the caller holds `mutex`): drives the pin Low,
// trying again after a pause while it refuses, within `retry`. The error is
// the last attempt's.
Status mainSwitchOff(SwitchOffRetry retry = {});

}  // namespace relaisd
