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
#include "hw/hardware.h"
#include "live/history_file.h"
#include "mqtt/document_voltages.h"
#include "mqtt/link.h"
#include "mqtt/settings.h"
#include "relays/main_switch.h"
#include "relays/switching.h"
#include "usb/relay_card.h"
#include "web/live_data.h"
#include "web/server.h"

namespace relaisd {
namespace {

// The history, read back from the state directory when one is configured;
// from then on saved every 10 minutes while readings come in, and by the
// stop path. A directory that cannot take the file is a warning, not a
// stop: the history is for charts, and the switching must not depend on
// it. Saving is still tried, so a directory made usable later is used.
std::shared_ptr<History> openHistory() {
    auto history = std::make_shared<History>(config.SampleIntervalMs);
    if (config.StateDir.empty()) return history;
    if (Status usable = checkStateDir(config.StateDir); !usable)
        printOut("[⚠️] Verlauf kann nicht gespeichert werden (state_dir): " + usable.error().text + "\n");
    const std::string path = historyFilePath(config.StateDir);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    loadHistoryFile(path, *history, now.count());
    // Lives until the process ends, like the server.
    auto* saver = new HistorySaver(*history, path, std::chrono::minutes(10));
    setStopWork([saver] { saver->saveNow(); });
    return history;
}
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
// the web; a web toggle only tells it that the relays changed. It takes
// the voltages of every sampling round as one more subscriber of the
// stream, so the rounds run while the link exists.
void connectMqtt(Server& server, const std::shared_ptr<MqttLink>& link) {
    std::shared_ptr<Subscription> rounds = server.live->feed->subscribe();
    MqttHooks hooks;
    hooks.relays = getRelaisStateCallback;
    hooks.setRelay = setRelaisCallback;
    hooks.relaysSwitched = [web = server] { publishRelayChange(web); };
    hooks.print = printOut;
    hooks.takeVoltages = [rounds]() -> std::optional<std::array<double, 5>> {
        std::shared_ptr<const LiveEvent> event = rounds->takeEvent();
        if (!event) return std::nullopt;
        return voltagesFromDocument(event->document);
    };
    hooks.channelNames = getVoltNamesCallback();
    hooks.version = Version;
    startMqtt(link, std::move(hooks));
    rounds->setWake([link] { mqttVoltagesWaiting(*link); });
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
        Status off = mainSwitchOff();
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
    server.live = makeLiveData(server, std::chrono::milliseconds(config.SampleIntervalMs), openHistory());
    if (mqtt) connectMqtt(server, mqtt);
    printOut("Verschlüsselter HTTPS-Webserver gestartet auf Port " + config.WebPort + "...\n");
    Error failure = server.Start(config.SSLCert, config.SSLKey);
    fatalStop(failure.text);
}

}  // namespace relaisd
