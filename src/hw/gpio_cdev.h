// GPIO driver over the kernel's GPIO character devices (libgpiod 1.6).
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.h"
#include "hw/gpio.h"
#include "hw/gpio_names.h"

namespace relaisd {

// The "<devDir>/gpiochip*" nodes, sorted by name. Listed with
// std::filesystem rather than libgpiod's chip iterator, which scans /dev
// with scandir() and so misses nodes that a redirected /dev provides.
std::vector<std::filesystem::path> listGpioChipDevices(const std::filesystem::path& devDir);

// Opens every chip of listGpioChipDevices(devDir) and registers its lines
// by the naming rules, numbered from `numbering`. A chip that cannot be
// opened gets one logger line and is left out; fails only when there were
// chips and none of them could be opened.
Status registerCdevChips(GpioRegistry& registry, const std::filesystem::path& devDir,
                         const std::vector<SysfsGpioChip>& numbering);

}  // namespace relaisd
