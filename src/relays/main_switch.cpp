/*
 * Sets up and drives the main-switch pin for relay ID 1. setUpMainSwitch clears every State and
 * registers the pin in relaisMap, and driveMainSwitch drives whatever pin is registered there.
 * mainSwitchOff repeats a Low drive, with pauses, until it works or the attempts run out.
 */
#include "relays/main_switch.h"

#include <thread>

#include "core/log.h"
#include "hw/hardware.h"

namespace relaisd {

RelaisPinMap relaisMap;

Status setUpMainSwitch(std::vector<RelaisConf>& relais, const GpioRegistry& gpio, RelaisPinMap& into) {
    // Every State is cleared before any lookup, so even a failed setup leaves every entry off in
    // the table.
    for (RelaisConf& r : relais) r.State = false;
    for (const RelaisConf& r : relais) {
        if (r.ID != 1) continue;
        std::shared_ptr<GpioPin> pin = lookupPin(gpio, r.GPIO);
        if (!pin) return makeError("GPIO-Pin " + r.GPIO + " existiert nicht");
        if (Status low = pin->drive(Level::Low); !low) {
            return wrapError("Pin-Konfiguration für " + r.GPIO + " fehlgeschlagen: ", low.error());
        }
        into[1] = pin;
    }
    return {};
}

void initMainSwitch() {
    if (Status ready = setUpMainSwitch(config.Relais, hardware.gpio, relaisMap); !ready) {
        fatalStop(ready.error().text);
    }
}

Status driveMainSwitch(Level level) {
    auto it = relaisMap.find(1);
    if (it == relaisMap.end() || !it->second) return {};
    return it->second->drive(level);
}

Status mainSwitchOff(SwitchOffRetry retry) {
    Status off = driveMainSwitch(Level::Low);
    // attempts counts the first drive too: with 5 attempts and a 100 ms pause there are at most
    // four retries and 400 ms of sleep; 1 or less means a single try.
    for (int attempt = 1; !off && attempt < retry.attempts; ++attempt) {
        std::this_thread::sleep_for(retry.pause);
        off = driveMainSwitch(Level::Low);
    }
    return off;
}

}  // namespace relaisd
