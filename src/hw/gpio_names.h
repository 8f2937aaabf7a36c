// Naming rules for GPIO lines: which names and aliases every line of every
// chip gets. Kept apart from libgpiod and sysfs so the rules can be checked
// against a plain description of the chips.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hw/gpio.h"
#include "hw/sysfs_gpio_chips.h"

namespace relaisd {

// One GPIO chip as the character device reports it.
struct ChipDescription {
    std::string name;                    // kernel's chip name, e.g. "gpiochip1"
    std::string label;                   // driver label, e.g. "pinctrl-bcm2835"
    std::optional<unsigned> base;        // first global GPIO number, when known
    std::vector<std::string> lineNames;  // one per line offset; "" for none
};

// Gives every chip the base of the first unused sysfs entry with the same
// label and line count; chips without such an entry keep no base.
void assignChipBases(std::vector<ChipDescription>& chips, const std::vector<SysfsGpioChip>& numbering);

// Kernels from 6.2 on number chips without a fixed base from 512 upwards;
// older ones numbered such chips downwards from below 512.
inline constexpr unsigned kDynamicGpioBase = 512;

// The base of the processor's own GPIO chip when the kernel numbered it
// dynamically: the lowest of `bases`, if that is kDynamicGpioBase or above.
// Its line n then also answers to the processor's pin number n ("GPIO<n>",
// "<n>"), as on kernels that numbered it from 0. Otherwise none.
std::optional<unsigned> processorChipBase(const std::vector<unsigned>& bases);

// Makes the drive of line `offset` of chip number `chipIndex`.
using MakeLineDrive = std::function<std::function<Status(Level)>(size_t chipIndex, unsigned offset)>;

// Registers the lines of `chips` (in the given order) in `registry`:
//  - every line name as a pin name; a name already used by a line of an
//    earlier chip becomes "<chip name>-<line name>" on the later chip;
//    a line with no name, "_" or "-" gets no line name;
//  - for chips with a base, "GPIO<base+offset>" and the alias "<base+offset>";
//  - for the processor's chip (see processorChipBase), also "GPIO<offset>"
//    and "<offset>".
// Names never displace each other: line names, then global numbers, then
// processor numbers.
// Returns one diagnostic text per name that could not be given.
std::vector<std::string> registerChipLines(GpioRegistry& registry, const std::vector<ChipDescription>& chips,
                                           const MakeLineDrive& makeDrive);

}  // namespace relaisd
