// The main switch (relay ID 1): a GPIO pin driven High for on, Low for off.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "hw/gpio.h"

namespace relaisd {

// Relay ID to GPIO pin; only ID 1 is ever entered (by initMainSwitch).
extern std::map<int32_t, std::shared_ptr<GpioPin>> relaisMap;

// Stage 5: every relay State off; every ID-1 pin looked up, driven Low and
// registered (the last one wins). Fatal stop on a missing or failing pin.
void initMainSwitch();

// Drives the registered main-switch pin, if any; the outcome is not looked at.
void driveMainSwitch(Level level);

// The stop path's switch-off; the caller holds `mutex`.
void mainSwitchOff();

}  // namespace relaisd
