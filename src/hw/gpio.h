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

}  // namespace relaisd
