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

}  // namespace relaisd
