/*
 * Sets a GPIO line's level for both the character-device and sysfs paths: it stores the level,
 * marks the line as an output, traces every drive, and rewrites the state file each time.
 */
#include "gpio_lines.h"

namespace emuboard {

void driveLine(GpioChip& chip, size_t offset, int level, const char* via) {
    GpioLine& line = chip.lines[offset];
    // Compared before the store, so "changed" is false when a line is driven again to the level it
    // already had.
    bool changed = line.level != level;
    line.level = level;
    line.output = true;
    traceEvent("gpio", boost::json::object{{"chip", chip.spec.name},
                                           {"line", offset},
                                           {"number", chip.spec.base + static_cast<int>(offset)},
                                           {"name", line.name},
                                           {"level", level},
                                           {"changed", changed},
                                           {"via", via}});
    writeState();
}

}  // namespace emuboard
