/*
 * Puts drivers in order so that each comes after its prerequisites, then starts them one by one
 * into a Hardware and records each as loaded, skipped or failed. A driver runs only when all its
 * prerequisites loaded and its applies check, if any, says yes. boardDrivers lists four drivers:
 * the two GPIO drivers depend on the numbering driver, and their applies checks exclude each
 * other. initHardware runs that list into the global instance.
 */
#include "hw/hardware.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/log.h"
#include "hw/gpio_cdev.h"
#include "hw/gpio_sysfs.h"
#include "hw/sysfs_gpio_chips.h"

namespace relaisd {

// The process-wide instance that initHardware fills.
Hardware hardware;

Result<std::vector<HardwareDriver>> orderDrivers(std::vector<HardwareDriver> drivers) {
    std::map<std::string, size_t> byName;
    // With duplicate names the later index wins here, while both drivers are still visited below.
    for (size_t i = 0; i < drivers.size(); ++i) byName[drivers[i].name] = i;
    for (const HardwareDriver& d : drivers) {
        for (const std::string& p : d.prerequisites) {
            // Every prerequisite is checked here, so byName[p] in visit always finds an entry and
            // never adds one.
            if (!byName.count(p)) {
                return makeError("Treiber " + d.name + " braucht " + p + ", den kein Treiber bereitstellt");
            }
        }
    }
    // Depth-first topological sort; registration order breaks ties.
    enum class Mark { None, Visiting, Done };
    std::vector<Mark> marks(drivers.size(), Mark::None);
    std::vector<size_t> order;
    std::string cycleAt;
    // Post-order depth-first visit: a driver still marked Visiting when reached again closes a
    // cycle. Example: if a needs b and b needs a, visit(a) reaches b and then a again, so cycleAt
    // is "a".
    std::function<bool(size_t)> visit = [&](size_t i) {
        if (marks[i] == Mark::Done) return true;
        if (marks[i] == Mark::Visiting) {
            cycleAt = drivers[i].name;
            return false;
        }
        marks[i] = Mark::Visiting;
        for (const std::string& p : drivers[i].prerequisites) {
            if (!visit(byName[p])) return false;
        }
        marks[i] = Mark::Done;
        // Appended only after all its prerequisites, so the list [gpio-cdev (needs
        // gpio-numbering), gpio-numbering] orders as gpio-numbering, gpio-cdev.
        order.push_back(i);
        return true;
    };
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (!visit(i)) return makeError("Treiber-Abhängigkeiten bilden einen Kreis bei " + cycleAt);
    }
    std::vector<HardwareDriver> sorted;
    sorted.reserve(order.size());
    // The Done check keeps each index out of order more than once, so each driver is moved out
    // exactly once.
    for (size_t i : order) sorted.push_back(std::move(drivers[i]));
    return sorted;
}

Result<std::vector<DriverRecord>> startDrivers(std::vector<HardwareDriver> drivers, Hardware& into) {
    auto ordered = orderDrivers(std::move(drivers));
    if (!ordered) return ordered.error();
    std::vector<DriverRecord> records;
    std::set<std::string> loaded;
    for (const HardwareDriver& d : *ordered) {
        // A prerequisite must have loaded, not just have been tried: when it failed or was
        // skipped, every driver that needs it is skipped too.
        bool prerequisitesUp = std::all_of(d.prerequisites.begin(), d.prerequisites.end(),
                                           [&](const std::string& p) { return loaded.count(p) > 0; });
        // An empty applies counts as applying.
        if (!prerequisitesUp || (d.applies && !d.applies())) {
            records.push_back({d.name, DriverOutcome::Skipped, {}});
            continue;
        }
        Status started = d.start(into);
        if (!started) {
            records.push_back({d.name, DriverOutcome::Failed, started.error().text});
            continue;
        }
        loaded.insert(d.name);
        records.push_back({d.name, DriverOutcome::Loaded, {}});
    }
    return records;
}

std::vector<HardwareDriver> boardDrivers() {
    // Exactly one of the two GPIO drivers applies: the character devices
    // where the kernel offers them, sysfs on boards or kernels without.
    auto hasGpioChipDevices = [] { return !listGpioChipDevices("/dev").empty(); };
    return {
        {"i2c-dev", {}, nullptr, [](Hardware& hw) { return registerI2cBuses(hw.i2c, "/dev"); }},
        {"gpio-numbering", {}, nullptr,
         [](Hardware& hw) -> Status {
             // Kernels without sysfs GPIO have no numbering: then there are
             // no "GPIO<n>" names, which is no failure.
             std::vector<std::string> diagnostics;
             // This driver always returns success, so both GPIO drivers can run after it even
             // without sysfs numbering.
             hw.gpioNumbering = readSysfsGpioChips("/sys/class/gpio", diagnostics);
             for (const std::string& diagnostic : diagnostics) logLine(diagnostic);
             return {};
         }},
        {"gpio-cdev", {"gpio-numbering"}, hasGpioChipDevices,
         [](Hardware& hw) { return registerCdevChips(hw.gpio, "/dev", hw.gpioNumbering); }},
        {"gpio-sysfs", {"gpio-numbering"}, [=] { return !hasGpioChipDevices(); },
         [](Hardware& hw) { return registerSysfsPins(hw.gpio, "/sys/class/gpio", hw.gpioNumbering); }},
    };
}

Status initHardware() {
    // The per-driver records are dropped here, so a driver that fails or is skipped does not make
    // initHardware fail; only a failure to order the drivers does.
    auto records = startDrivers(boardDrivers(), hardware);
    if (!records) return records.error();
    return {};
}

}  // namespace relaisd
