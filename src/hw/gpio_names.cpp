/*
 * Applies the naming rules to plain chip descriptions. assignChipBases matches chips to sysfs
 * entries by label and line count, using each entry at most once. registerChipLines then names the
 * lines in three passes: line names, global numbers, processor numbers. Each pass only adds names
 * that are still free. All names of one line share a single GpioPin, created with the first name
 * the line gets and driven through makeDrive.
 */
#include "hw/gpio_names.h"

#include <algorithm>
#include <map>

namespace relaisd {
namespace {

// The kernel leaves unnamed lines empty; board files also use "_" and "-"
// as a placeholder for "no name".
bool isRealLineName(const std::string& name) { return !name.empty() && name != "_" && name != "-"; }

}  // namespace

// Examples: bases {512, 566} give 512; {0, 504} give none, because the lowest, 0, is below
// kDynamicGpioBase; no bases give none.
std::optional<unsigned> processorChipBase(const std::vector<unsigned>& bases) {
    if (bases.empty()) return std::nullopt;
    unsigned lowest = *std::min_element(bases.begin(), bases.end());
    if (lowest < kDynamicGpioBase) return std::nullopt;
    return lowest;
}

void assignChipBases(std::vector<ChipDescription>& chips, const std::vector<SysfsGpioChip>& numbering) {
    // Marks entries already handed out, so two chips with the same label and line count get
    // different bases in list order. For example, with entries at base 512 and 520, the first such
    // chip gets 512 and the second 520.
    std::vector<bool> used(numbering.size(), false);
    for (ChipDescription& chip : chips) {
        for (size_t i = 0; i < numbering.size(); ++i) {
            if (used[i] || numbering[i].label != chip.label || numbering[i].ngpio != chip.lineNames.size()) continue;
            used[i] = true;
            chip.base = numbering[i].base;
            break;
        }
    }
}

std::vector<std::string> registerChipLines(GpioRegistry& registry, const std::vector<ChipDescription>& chips,
                                           const MakeLineDrive& makeDrive) {
    std::vector<std::string> diagnostics;
    // One pin per line, made when the line gets its first name.
    std::vector<std::vector<std::shared_ptr<GpioPin>>> pins(chips.size());
    auto pinOf = [&](size_t chipIndex, unsigned offset, const std::string& firstName) {
        std::shared_ptr<GpioPin>& pin = pins[chipIndex][offset];
        // The pin's name is the first name given to the line; later names of that line refer to
        // the same pin and do not change its name.
        if (!pin) pin = std::make_shared<GpioPin>(GpioPin{firstName, makeDrive(chipIndex, offset)});
        return pin;
    };
    auto lineText = [&](size_t chipIndex, unsigned offset) {
        return "GPIO-Leitung " + std::to_string(offset) + " von " + chips[chipIndex].name;
    };

    // Line names first, chip by chip: which chip a name came from decides
    // whether a repeat gets the chip prefix.
    std::map<std::string, size_t, std::less<>> lineNameChip;
    for (size_t c = 0; c < chips.size(); ++c) {
        pins[c].resize(chips[c].lineNames.size());
        for (unsigned offset = 0; offset < chips[c].lineNames.size(); ++offset) {
            const std::string& lineName = chips[c].lineNames[offset];
            if (!isRealLineName(lineName)) continue;
            std::string name = lineName;
            // Example: if gpiochip0 and gpiochip1 both have a line "LED", the gpiochip1 line
            // becomes "gpiochip1-LED". A second "LED" on gpiochip0 itself gets no name and a
            // diagnostic.
            if (auto earlier = lineNameChip.find(lineName); earlier != lineNameChip.end()) {
                if (earlier->second == c) {
                    diagnostics.push_back(lineText(c, offset) + ": Name " + lineName +
                                          " kommt auf dem Chip mehrfach vor, Leitung bleibt ohne Namen");
                    continue;
                }
                name = chips[c].name + "-" + lineName;
            } else {
                // Only the first chip that has a name is recorded, so a third chip with the same
                // name also gets its own prefix. The name is recorded before the registry check,
                // so it counts as seen even if it turns out to be taken.
                lineNameChip.emplace(lineName, c);
            }
            // Catches names already in the registry from before this call, and prefixed names that
            // clash with a real line name, such as a line literally called "gpiochip1-LED".
            if (registry.pins.count(name)) {
                diagnostics.push_back(lineText(c, offset) + ": Name " + name + " schon vergeben");
                continue;
            }
            addPinName(registry, name, pinOf(c, offset, name));
        }
    }

    // Then the global numbers, which never displace a line name, and last
    // the processor's pin numbers.
    auto addNumbers = [&](size_t c, unsigned first) {
        for (unsigned offset = 0; offset < chips[c].lineNames.size(); ++offset) {
            unsigned number = first + offset;
            std::string pinName = "GPIO" + std::to_string(number);
            // Fails only when "GPIO<n>" belongs to another pin. A taken "<n>" alias is kept
            // silently by addNumberNames and gives no diagnostic.
            if (!addNumberNames(registry, number, pinOf(c, offset, pinName))) {
                diagnostics.push_back(lineText(c, offset) + ": Name " + pinName + " schon vergeben");
            }
        }
    };
    std::vector<unsigned> bases;
    for (size_t c = 0; c < chips.size(); ++c) {
        if (!chips[c].base) continue;
        bases.push_back(*chips[c].base);
        addNumbers(c, *chips[c].base);
    }
    // Runs after every global pass, so it can only take names no global number holds. For example,
    // a chip at base 512 with 54 lines gets GPIO512 to GPIO565 first, then GPIO0 to GPIO53
    // wherever those are still free.
    if (std::optional<unsigned> processor = processorChipBase(bases)) {
        for (size_t c = 0; c < chips.size(); ++c) {
            // Compares the optional bases directly; only the first chip at that base gets
            // processor numbers.
            if (chips[c].base == processor) {
                addNumbers(c, 0);
                break;
            }
        }
    }
    return diagnostics;
}

}  // namespace relaisd
