// The kernel's global GPIO numbering as /sys/class/gpio shows it: one entry
// per chip with its first number, label and line count.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace relaisd {

// One "/sys/class/gpio/gpiochip<base>" entry: the kernel's global numbering.
struct SysfsGpioChip {
    std::string entry;  // directory name, e.g. "gpiochip512"
    unsigned base = 0;
    std::string label;
    unsigned ngpio = 0;
};

// Reads every gpiochip* entry of `classDir` in name order. A missing
// directory gives none; an entry with unreadable or malformed attributes is
// left out with one line in `diagnostics`.
std::vector<SysfsGpioChip> readSysfsGpioChips(const std::filesystem::path& classDir,
                                              std::vector<std::string>& diagnostics);

}  // namespace relaisd
