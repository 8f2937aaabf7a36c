// GPIO driver over the kernel's sysfs GPIO interface, for boards or kernels
// without the character devices.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/result.h"
#include "hw/gpio.h"
#include "hw/gpio_names.h"

namespace relaisd {

// Registers "GPIO<n>" and the alias "<n>" for every number base..base+ngpio-1
// of every chip in `numbering`; fails when there is no chip at all.
Status registerSysfsPins(GpioRegistry& registry, const std::filesystem::path& classDir,
                         const std::vector<SysfsGpioChip>& numbering);

// The drive of GPIO `number`: the first call exports the GPIO (unless
// "gpio<n>" is there already), waits up to `appearWait` for its "direction"
// and writes "low" or "high" to it, which makes it an output at that level
// in one step; later calls write "0" or "1" to "value".
std::function<Status(Level)> makeSysfsDrive(std::filesystem::path classDir, unsigned number,
                                            std::chrono::milliseconds appearWait = std::chrono::seconds(1));

}  // namespace relaisd
