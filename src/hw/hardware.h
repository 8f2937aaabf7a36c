// The hardware-access layer: drivers brought up once at startup (stage 3),
// after which GPIO pins and I2C buses can be looked up by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hw/gpio.h"
#include "hw/gpio_names.h"
#include "hw/i2c_bus.h"

namespace relaisd {

struct Hardware {
    GpioRegistry gpio;
    I2cRegistry i2c;
    // The kernel's global GPIO numbering (sysfs chip entries), read first so
    // both GPIO drivers can name pins "GPIO<n>" and "<n>".
    std::vector<SysfsGpioChip> gpioNumbering;
};

extern Hardware hardware;

struct HardwareDriver {
    std::string name;
    std::vector<std::string> prerequisites;  // names of drivers that must come up first
    std::function<bool()> applies;           // false: skipped on this board
    std::function<Status(Hardware&)> start;
};

enum class DriverOutcome { Loaded, Skipped, Failed };

struct DriverRecord {
    std::string name;
    DriverOutcome outcome;
    std::string error;
};

// Puts drivers in dependency order; fails on a missing prerequisite or a cycle.
Result<std::vector<HardwareDriver>> orderDrivers(std::vector<HardwareDriver> drivers);

// Brings up every driver in order into `into`. Fails only when the drivers
// cannot be ordered; a driver whose start fails is recorded and skipped.
Result<std::vector<DriverRecord>> startDrivers(std::vector<HardwareDriver> drivers, Hardware& into);

// The drivers this daemon holds (I2C character devices, GPIO numbering,
// GPIO character devices, sysfs GPIO).
std::vector<HardwareDriver> boardDrivers();

// Stage 3: brings up boardDrivers() into `hardware`.
Status initHardware();

}  // namespace relaisd
