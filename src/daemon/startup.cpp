#include "daemon/startup.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adc/voltage.h"
#include "automation/automation_json.h"
#include "automation/guard_file.h"
#include "automation/guards.h"
#include "automation/pulses.h"
#include "automation/schedule_clock.h"
#include "automation/schedule_rules.h"
#include "automation/schedules.h"
#include "automation/schedules_json.h"
#include "core/config.h"
#include "core/file.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/service_manager.h"
#include "daemon/guard_views.h"
#include "daemon/journal_setup.h"
#include "daemon/reload.h"
#include "hw/hardware.h"
#include "journal/journal.h"
#include "journal/journal_worker.h"
#include "live/history_file.h"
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

// After relays were switched outside a web toggle: the stream's viewers and
// the link in force, if any, are told.
std::function<void()> tellRelaysChanged(Running& running) {
    return [&running] {
        if (running.server != nullptr) publishRelayChange(*running.server);
        if (auto link = currentMqttLink(running)) mqttRelaysChanged(*link);
    };
}

// Stage 2's part for the guards: checked against the relay table and the
// channels; a fault stops the start like any other in config.json.
std::vector<GuardRule> checkGuards() {
    auto rules = guardRulesFrom(config);
    if (!rules) fatalStop("Fehler beim Parsen der config.json: " + rules.error().text);
    return std::move(*rules);
}

// Stage 2's part for the schedules: the entries and the clock source
// checked; a fault stops the start like any other in config.json. The
// source stays for the whole run; the entries are made when the server is
// set, from the configuration in force then.
ClockSync checkSchedules() {
    auto source = clockSyncFrom(config);
    if (!source) fatalStop("Fehler beim Parsen der config.json: " + source.error().text);
    auto rules = scheduleRulesFrom(config);
    if (!rules) fatalStop("Fehler beim Parsen der config.json: " + rules.error().text);
    return *source;
}

// The schedules, switching through the toggle rules and telling the web
// and the link in force. Their thread starts with the first rules, once
// the server is set.
std::shared_ptr<Schedules> openSchedules(Running& running, ClockSync source) {
    ScheduleOutputs outputs;
    outputs.switchTo = [](int32_t id, bool on, const std::string& at) {
        return setRelaisIfCallback(
            id, on, [] { return true; }, scheduleCause(at));
    };
    outputs.print = printOut;
    outputs.relaysChanged = tellRelaysChanged(running);
    // From the schedules' thread, which starts after the server is set.
    outputs.viewChanged = [&running] {
        if (running.server != nullptr) publishAutomationChange(*running.server);
    };
    ScheduleClock clock;
    clock.synchronized = [source, file = config.ClockSyncFile] { return clockSynchronized(source, file); };
    return std::make_shared<Schedules>(std::move(outputs), std::move(clock));
}

// After the relay reset: the guards with their saved state, every guard
// still tripped holding its relay again. They switch through the same
// rules and lock as a toggle and tell the web and the link in force.
// Always there: a reload may bring rules to a daemon started without any.
std::shared_ptr<Guards> openGuards(Running& running, std::vector<GuardRule> rules) {
    GuardOutputs outputs;
    outputs.hold = holdRelaisCallback;  // the cause names the guard
    outputs.release = releaseRelaisCallback;
    outputs.print = printOut;
    // Called from the sampler's thread, which starts after the server is set.
    outputs.relaysChanged = tellRelaysChanged(running);
    // Then the page's guards and the link's guard states.
    outputs.stateChanged = [&running] {
        if (running.server != nullptr) publishAutomationChange(*running.server);
        if (auto link = currentMqttLink(running)) mqttGuardsChanged(*link);
    };
    // A reload may move it (keepGuardStateIn).
    outputs.save = [&running](std::string_view bytes) {
        std::string path;
        {
            std::lock_guard hold(running.guardFileLock);
            path = running.guardFile;
        }
        return path.empty() ? Status{} : replaceFileDurably(path, bytes);
    };
    std::string saved;
    if (!config.StateDir.empty()) {
        const std::string path = guardFilePath(config.StateDir);
        running.guardFile = path;
        if (!rules.empty()) {
            if (auto content = readWholeFile(path)) {
                saved = std::move(*content);
            } else if (::access(path.c_str(), F_OK) == 0) {
                printOut("[⚠️] Zustandsdatei der Wächter nicht lesbar, alle Wächter beginnen scharf: " +
                         content.error().text + "\n");
            }
        }
    } else if (!rules.empty()) {
        warnGuardsInMemory();
    }
    auto guards = std::make_shared<Guards>(std::move(rules), std::move(outputs), GuardClock::now);
    guards->start(saved);
    return guards;
}

// Before anything switches: the relays with a pulse time, which switch
// themselves off through the toggle rules. Always there: a reload may
// bring a "pulse_s" to a daemon started without one.
std::shared_ptr<Pulses> openPulses(Running& running) {
    PulseOutputs outputs;
    outputs.switchOff = [](int32_t id, const std::function<bool()>& stillDue, const SwitchCause& cause) {
        return setRelaisIfCallback(id, false, stillDue, cause);
    };
    outputs.print = printOut;
    // Only after a relay went on, which only the web, MQTT and the guards'
    // rounds do, all started after the server is set.
    outputs.relaysChanged = tellRelaysChanged(running);
    return std::make_shared<Pulses>(pulseTimesOf(config.Relais), std::move(outputs), PulseClock::now);
}

// Every switching is seen under the hardware lock: a change with its cause
// goes into the journal in the same locked step, and the pulse times follow
// every change and every hold.
void watchEverySwitching(const std::shared_ptr<Journal>& journal, const std::shared_ptr<Pulses>& pulses) {
    watchSwitching([journal, pulses](const RelaisConf& entry, const SwitchCause* changedBy) {
        if (changedBy != nullptr) journal->record(entry.ID, entry.Name, entry.State, *changedBy);
        pulses->switched(entry.ID, entry.State, !entry.HeldBy.empty());
    });
}

}  // namespace

void runDaemon(const std::function<void()>& openConverters) {
    const auto started = std::chrono::system_clock::now();
    // What a reload reaches; lives until the process ends, like the server.
    auto& running = *new Running;

    // 1. Version file (never fails).
    loadVersionInfo();

    // 2. Configuration file.
    loadConfig();
    openMqttLink(running);
    std::vector<GuardRule> guardRules = checkGuards();
    const ClockSync clockSync = checkSchedules();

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
    openJournal(running);
    running.pulses = openPulses(running);
    watchEverySwitching(running.journal, running.pulses);
    running.guards = openGuards(running, std::move(guardRules));
    running.schedules = openSchedules(running, clockSync);

    // 7. From here on SIGINT/SIGTERM run the stop path and SIGHUP reloads.
    watchStopSignals(
        [&running] {
            Status off = mainSwitchOff();
            // Its entry and the journal's file first: the link below may take 2 s.
            if (off) recordStop(running);
            // Only after the switch-off: its new state, "offline" and a clean
            // disconnect, bounded. A switch-off that failed changed nothing.
            std::vector<StoppedRelay> changed;
            if (off) changed.push_back({1, false});
            if (auto mqtt = currentMqttLink(running)) stopMqtt(mqtt, std::chrono::seconds(2), changed);
            return off;
        },
        [&running] { reloadDaemon(running); });
    // Threads of ours only now, so they inherit the blocked stop signals:
    // one that did not could be ended by SIGTERM without the stop path.
    if (running.pulses->any()) running.pulses->startTimer();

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
        server.samplerRound = [failures = std::make_shared<ReadFailureLog>()] { return readSamplerRound(*failures); };
        server.startedAt = started;
        // The guards, if any, the switchings by cause once anything switches
        // on its own, and the link in force, if any: a reload may replace it
        // and bring schedules.
        server.moreMetrics = [&running, switchings = switchesOnItsOwn(config)] {
            std::vector<MetricFamily> families = guardMetrics(running.guards->view());
            if (switchings || switchesOnItsOwnNow(running)) families.push_back(switchingsMetric(*running.journal));
            if (auto link = currentMqttLink(running)) {
                for (MetricFamily& family : mqttMetrics(*link)) families.push_back(std::move(family));
            }
            return families;
        };
        // The guards and the schedules, as far as there are any; a reload may
        // bring schedules, so the document is there whenever they could be.
        server.automationJson = [guards = running.guards, schedules = running.schedules] {
            return automationDocument(guardsJson(guards->view()), schedulesJsonOrNull(schedules->view()));
        };
        server.journalJson = journalDocument(running.journal);
        server.onListening = notifyReady;
        if (auto every = watchdogKeepAliveInterval()) {
            // From the network thread: a wedged event loop stops the keep-alive
            // and the manager restarts us, which drives the main switch low.
            server.keepAliveInterval = *every;
            server.keepAlive = notifyWatchdog;
        }
        server.live = makeLiveData(server, std::chrono::milliseconds(config.SampleIntervalMs), openHistory());
        // A web toggle tells the link in force, if any, that the relays changed.
        server.toggleFunc = [&running](int32_t id, const SwitchCause& cause) {
            toggleRelaisCallback(id, cause);
            if (auto link = currentMqttLink(running)) mqttRelaysChanged(*link);
        };
        running.server = &server;
        // After the server is set: what the worker tells may reach it.
        running.journalWorker->start();
        keepHistoryIn(running, config.StateDir);
        listenForGuards(running);
        // From the configuration in force: a reload before this point
        // changed it without a server to apply it to.
        if (auto rules = scheduleRulesFrom(config); rules && !rules->empty()) {
            running.schedules->replaceRules(std::move(*rules));
            running.schedules->startTimer();
        }
        // Every viewer from the first on sees the guards at once; without
        // guards or schedules the stream stays as it was.
        if (!running.guards->view().empty() || running.schedules->view()) publishAutomationChange(server);
        if (running.mqtt.link) {
            MqttInUse started = connectMqtt(server, running.mqtt.link, running.guards);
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
