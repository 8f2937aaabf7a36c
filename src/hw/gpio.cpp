#include "hw/gpio.h"

namespace relaisd {

std::shared_ptr<GpioPin> lookupPin(const GpioRegistry& registry, std::string_view name) {
    if (auto it = registry.pins.find(name); it != registry.pins.end()) return it->second;
    // Follow alias chains; the hop limit guards against an alias loop.
    std::string current(name);
    for (size_t hops = 0; hops <= registry.aliases.size(); ++hops) {
        auto alias = registry.aliases.find(current);
        if (alias == registry.aliases.end()) return nullptr;
        current = alias->second;
        if (auto it = registry.pins.find(current); it != registry.pins.end()) return it->second;
    }
    return nullptr;
}

bool addPinName(GpioRegistry& registry, const std::string& name, const std::shared_ptr<GpioPin>& pin) {
    auto [it, inserted] = registry.pins.try_emplace(name, pin);
    return inserted || it->second == pin;
}

bool addNumberNames(GpioRegistry& registry, unsigned number, const std::shared_ptr<GpioPin>& pin) {
    std::string numberText = std::to_string(number);
    std::string pinName = "GPIO" + numberText;
    if (!addPinName(registry, pinName, pin)) return false;
    // A pin that really carries the bare number as its name stays first:
    // lookup tries pin names before aliases anyway.
    registry.aliases.try_emplace(numberText, pinName);
    return true;
}

}  // namespace relaisd
