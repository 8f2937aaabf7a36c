#include "relays/main_switch.h"

#include "core/config.h"
#include "core/log.h"
#include "hw/hardware.h"

namespace relaisd {

std::map<int32_t, std::shared_ptr<GpioPin>> relaisMap;

void initMainSwitch() {
    for (RelaisConf& r : config.Relais) r.State = false;
    for (const RelaisConf& r : config.Relais) {
        if (r.ID != 1) continue;
        std::shared_ptr<GpioPin> pin = lookupPin(hardware.gpio, r.GPIO);
        if (!pin) fatalStop("GPIO-Pin " + r.GPIO + " existiert nicht");
        if (Status low = pin->drive(Level::Low); !low) {
            fatalStop("Pin-Konfiguration für " + r.GPIO + " fehlgeschlagen: " + low.error().text);
        }
        relaisMap[1] = pin;
    }
}

void driveMainSwitch(Level level) {
    auto it = relaisMap.find(1);
    if (it == relaisMap.end() || !it->second) return;
    (void)it->second->drive(level);
}

void mainSwitchOff() { driveMainSwitch(Level::Low); }

}  // namespace relaisd
