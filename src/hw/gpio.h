// GPIO pins of the hardware-access layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace relaisd {

enum class Level { Low, High };

// A pin as the rest of the system sees it. The first drive configures the
// line as an output (no bias, no edge detection); later drives set the level.
struct GpioPin {
    std::string name;
    std::function<Status(Level)> drive;
};

// Pins by name, and aliases (an alias names a pin or another alias).
struct GpioRegistry {
    std::map<std::string, std::shared_ptr<GpioPin>, std::less<>> pins;
    std::map<std::string, std::string, std::less<>> aliases;
};

// Exact, case-sensitive lookup: pin names first, then aliases.
std::shared_ptr<GpioPin> lookupPin(const GpioRegistry& registry, std::string_view name);

// Enters `pin` under `name` unless that name is taken; false when taken by
// another pin (a name taken by the same pin counts as entered).
bool addPinName(GpioRegistry& registry, const std::string& name, const std::shared_ptr<GpioPin>& pin);

// "GPIO<n>" for the kernel's global GPIO number n (chip base + offset), and
// "<n>" as an alias of it. Returns false when "GPIO<n>" names another pin.
bool addNumberNames(GpioRegistry& registry, unsigned number, const std::shared_ptr<GpioPin>& pin);

}  // namespace relaisd
