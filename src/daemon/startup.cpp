#include "daemon/startup.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "adc/voltage.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/service_manager.h"
#include "daemon/reload.h"
#include "hw/hardware.h"
#include "live/history_file.h"
#include "mqtt/document_voltages.h"
#include "mqtt/link.h"
#include "mqtt/settings.h"
#include "relays/main_switch.h"
#include "relays/switching.h"
#include "usb/relay_card.h"
#include "web/live_data.h"
#include "web/login.h"
#include "web/server.h"

namespace relaisd {
namespace {

// Stage 2's part for MQTT: the mqtt_* keys checked and the client set up,
// nothing started; no link without "mqtt_broker".
void openMqttLink(Running& running) {
    auto settings = mqttSettingsFrom(config, localHostname());
    if (!settings) fatalStop("Fehler beim Parsen der config.json: " + settings.error().text);
    running.mqttSettings = *settings;
    if (!*settings) return;
    auto link = makeMqttLink(std::move(**settings));
    if (!link) fatalStop("MQTT-Einrichtung fehlgeschlagen: " + link.error().text);
    running.mqtt.link = *link;
}

// The history, read back from the state directory when one is configured
// (keepHistoryIn checks the directory and saves into it from then on).
std::shared_ptr<History> openHistory() {
    auto history = std::make_shared<History>(config.SampleIntervalMs);
    if (config.StateDir.empty()) return history;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    loadHistoryFile(historyFilePath(config.StateDir), *history, now.count());
    return history;
}

}  // namespace

void runDaemon(const std::function<void()>& openConverters) {
    // What a reload reaches; lives until the process ends, like the server.
    auto& running = *new Running;

    // 1. Version file (never fails).
    loadVersionInfo();

    // 2. Configuration file.
    loadConfig();
    openMqttLink(running);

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

    // 7. From here on SIGINT/SIGTERM run the stop path and SIGHUP reloads.
    watchStopSignals(
        [&running] {
            Status off = mainSwitchOff();
            // Only after the switch-off: "offline" and a clean disconnect, bounded.
            if (auto mqtt = currentMqttLink(running)) stopMqtt(mqtt, std::chrono::seconds(2));
            return off;
        },
        [&running] { reloadDaemon(running); });

    // 8. Web server; Start returns only when the server fails. Set up with
    // reloads held off, so a reload sees no server or a complete one.
    Server server = NewServer(config.WebPort, readVoltageCallback, toggleRelaisCallback, getRelaisStateCallback,
                              callbackGetVersion, getVoltNamesCallback);
    std::string certFile;
    std::string keyFile;
    {
        std::lock_guard noReload(running.reloading);
        server.tryGetRelais = tryGetRelaisStateCallback;  // the page without a hop while the lock is free
        replaceLogins(*server.logins, config.WebUsers);
        server.voltageRound = readVoltageRound;
        server.onListening = notifyReady;
        if (auto every = watchdogKeepAliveInterval()) {
            // From the network thread: a wedged event loop stops the keep-alive
            // and the manager restarts us, which drives the main switch low.
            server.keepAliveInterval = *every;
            server.keepAlive = notifyWatchdog;
        }
        server.live = makeLiveData(server, std::chrono::milliseconds(config.SampleIntervalMs), openHistory());
        // A web toggle tells the link in force, if any, that the relays changed.
        server.toggleFunc = [&running](int32_t id) {
            toggleRelaisCallback(id);
            if (auto link = currentMqttLink(running)) mqttRelaysChanged(*link);
        };
        running.server = &server;
        keepHistoryIn(running, config.StateDir);
        if (running.mqtt.link) {
            MqttInUse started = connectMqtt(server, running.mqtt.link);
            std::lock_guard hold(running.mqttLock);
            running.mqtt = std::move(started);
        }
        certFile = config.SSLCert;
        keyFile = config.SSLKey;
    }
    printOut("Verschlüsselter HTTPS-Webserver gestartet auf Port " + config.WebPort + "...\n");
    Error failure = server.Start(certFile, keyFile);
    fatalStop(failure.text);
}

}  // namespace relaisd
