#include "daemon/startup.h"

#include <chrono>
#include <memory>
#include <string>

#include "adc/voltage.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/service_manager.h"
#include "hw/hardware.h"
#include "mqtt/link.h"
#include "mqtt/settings.h"
#include "relays/main_switch.h"
#include "relays/switching.h"
#include "usb/relay_card.h"
#include "web/server.h"

namespace relaisd {
namespace {

// Stage 2's part for MQTT: the mqtt_* keys checked and the client set up,
// nothing started; no link without "mqtt_broker".
std::shared_ptr<MqttLink> openMqttLink() {
    auto settings = mqttSettingsFrom(config, localHostname());
    if (!settings) fatalStop("Fehler beim Parsen der config.json: " + settings.error().text);
    if (!*settings) return nullptr;
    auto link = makeMqttLink(std::move(**settings));
    if (!link) fatalStop("MQTT-Einrichtung fehlgeschlagen: " + link.error().text);
    return *link;
}

// The link's threads, after stage 7. It switches through the same rules as
// the web; a web toggle only tells it that the relays changed.
void connectMqtt(Server& server, const std::shared_ptr<MqttLink>& link) {
    MqttHooks hooks;
    hooks.relays = getRelaisStateCallback;
    hooks.setRelay = setRelaisCallback;
    hooks.print = printOut;
    hooks.channelNames = getVoltNamesCallback();
    hooks.version = Version;
    startMqtt(link, std::move(hooks));
    server.toggleFunc = [link](int32_t id) {
        toggleRelaisCallback(id);
        mqttRelaysChanged(*link);
    };
}

}  // namespace

void runDaemon(const std::function<void()>& openConverters) {
    // 1. Version file (never fails).
    loadVersionInfo();

    // 2. Configuration file.
    loadConfig();
    const std::shared_ptr<MqttLink> mqtt = openMqttLink();

    // 3. Hardware-access layer: GPIO pins and I2C buses become known by name.
    if (Status hw = initHardware(); !hw) fatalStop("Hardware-Init fehlgeschlagen: " + hw.error().text);

    // 4. I2C bus and the two converter handles.
    openConverters();

    // 5. Every relay off, main-switch pin low.
    initMainSwitch();

    // 6. USB relay card reset to all off.
    if (Status reset = updateUsbRelaysStrict(); !reset) {
        fatalStop("[❌] KRITISCHER FEHLER: USB-Relais-Reset beim Start fehlgeschlagen! Programm gestoppt: " +
                  reset.error().text);
    }

    // 7. From here on SIGINT/SIGTERM run the stop path.
    watchStopSignals([mqtt] {
        const Status off = mainSwitchOff();
        // Only after the switch-off: "offline" and a clean disconnect, bounded.
        if (mqtt) stopMqtt(mqtt, std::chrono::seconds(2));
        return off;
    });

    // 8. Web server; Start returns only when the server fails.
    Server server = NewServer(config.WebPort, readVoltageCallback, toggleRelaisCallback, getRelaisStateCallback,
                              callbackGetVersion, getVoltNamesCallback);
    server.tryGetRelais = tryGetRelaisStateCallback;  // the page without a hop while the lock is free
    server.webUsers = config.WebUsers;
    server.voltageRound = readVoltageRound;
    server.onListening = notifyReady;
    if (auto every = watchdogKeepAliveInterval()) {
        // From the network thread: a wedged event loop stops the keep-alive
        // and the manager restarts us, which drives the main switch low.
        server.keepAliveInterval = *every;
        server.keepAlive = notifyWatchdog;
    }
    if (mqtt) connectMqtt(server, mqtt);
    printOut("Verschlüsselter HTTPS-Webserver gestartet auf Port " + config.WebPort + "...\n");
    Error failure = server.Start(config.SSLCert, config.SSLKey);
    fatalStop(failure.text);
}

}  // namespace relaisd
