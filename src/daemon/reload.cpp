#include "daemon/reload.h"

#include <array>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "adc/voltage.h"
#include "automation/guard_file.h"
#include "automation/guard_rules.h"
#include "automation/guards.h"
#include "automation/pulses.h"
#include "automation/schedule_rules.h"
#include "automation/schedules.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "daemon/guard_views.h"
#include "http/tls_context.h"
#include "journal/journal_json.h"
#include "journal/journal_worker.h"
#include "live/history_file.h"
#include "mqtt/link.h"
#include "relays/switching.h"
#include "web/live_data.h"
#include "web/login.h"
#include "web/server.h"

namespace relaisd {
namespace {

bool sameRelayWiring(const std::vector<RelaisConf>& a, const std::vector<RelaisConf>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ID != b[i].ID || a[i].GPIO != b[i].GPIO) return false;
    return true;
}

std::vector<std::string> guardNamesOf(const Config& c) {
    std::vector<std::string> names;
    for (const GuardConf& g : c.Guards) names.push_back(g.Name);
    return names;
}

// Under the hardware lock, so that no switching comes between the look at
// the relays and the new times.
void replacePulseTimes(Pulses& pulses, const std::vector<RelaisConf>& relais) {
    std::lock_guard hardware(mutex);
    std::vector<int32_t> onAndFree;
    for (const RelaisConf& r : config.Relais)
        if (r.State && r.HeldBy.empty()) onAndFree.push_back(r.ID);
    pulses.replaceTimes(pulseTimesOf(relais), onAndFree);
}

std::vector<std::string> relayNames(const std::vector<RelaisConf>& relais) {
    std::vector<std::string> names;
    for (const RelaisConf& r : relais) names.push_back(r.Name);
    return names;
}

void refuse(const std::string& why) {
    printOut("[❌] Neu laden abgelehnt, die laufende Konfiguration bleibt: " + why + "\n");
}

std::string quotedList(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "\"" : ", \"") + key + "\"";
    return text;
}

// What the MQTT link announces is fixed when it starts: a change of it
// needs a new link, as a change of the broker settings does.
struct MqttInputs {
    std::optional<MqttSettings> settings;
    std::vector<std::string> channelNames;
    std::vector<std::string> relayNames;
    std::vector<double> factors;  // the payloads' decimals follow from them
    std::string version;
    std::vector<std::string> guardNames;  // one binary sensor each
    bool operator==(const MqttInputs&) const = default;
};

MqttInputs mqttInputsOf(std::optional<MqttSettings> settings, const Config& c, const VersionInfo& version) {
    MqttInputs in;
    in.settings = std::move(settings);
    in.channelNames = {c.NameAdc1Ch0, c.NameAdc1Ch1, c.NameAdc1Ch2, c.NameAdc1Ch3, c.NameAdc2Ch0};
    in.relayNames = relayNames(c.Relais);
    in.factors = {c.FactorAdc1Ch0, c.FactorAdc1Ch1, c.FactorAdc1Ch2, c.FactorAdc1Ch3, c.FactorAdc2Ch0};
    in.version = version.Version;
    in.guardNames = guardNamesOf(c);
    return in;
}

// The old link says "offline" and goes before the new one connects: both
// would use the same client id.
void replaceMqtt(Running& running, std::optional<MqttSettings> settings, std::shared_ptr<MqttLink> link,
                 std::vector<std::string> guardsBefore) {
    MqttInUse old;
    {
        std::lock_guard hold(running.mqttLock);
        old = std::exchange(running.mqtt, {});
    }
    if (old.link) stopMqtt(old.link, std::chrono::seconds(2), {});
    running.mqttSettings = std::move(settings);
    if (!link) return;
    // Before stage 8 the link waits there to be started with the server.
    MqttInUse next = running.server != nullptr
                         ? connectMqtt(*running.server, link, running.guards, std::move(guardsBefore))
                         : MqttInUse{link};
    std::lock_guard hold(running.mqttLock);
    running.mqtt = std::move(next);
}

}  // namespace

MqttInUse connectMqtt(const Server& server, const std::shared_ptr<MqttLink>& link, std::shared_ptr<Guards> guards,
                      std::vector<std::string> guardsBefore) {
    // It listens to the sampler's rounds while it is connected, outside
    // the stream's places.
    MqttHooks hooks;
    hooks.relays = getRelaisStateCallback;
    hooks.setRelay = [](int32_t id, bool on) { setRelaisCallback(id, on, mqttCause()); };
    hooks.relaysSwitched = [web = server] { publishRelayChange(web); };
    hooks.print = printOut;
    hooks.listen = [feed = server.live->feed](std::function<void(const VoltageReadings&)> onRound) {
        return feed->listen(std::move(onRound));
    };
    hooks.channelNames = getVoltNamesCallback();
    if (guards) hooks.guards = [guards] { return mqttGuards(guards->view()); };
    hooks.guardsBefore = std::move(guardsBefore);
    {
        std::lock_guard hardware(mutex);  // a reload changes the factors under it
        for (int channel = 0; channel < 5; ++channel)
            hooks.channelResolution[static_cast<std::size_t>(channel)] = voltageResolution(channel);
    }
    hooks.version = callbackGetVersion().first;
    startMqtt(link, std::move(hooks));
    return {link};
}

void listenForGuards(Running& running) {
    if (running.server == nullptr) return;
    if (running.guards->view().empty()) {
        running.guardRounds.reset();
    } else if (!running.guardRounds) {
        // The guards keep the rounds running and add no reads of their own.
        running.guardRounds = running.server->live->feed->listen(
            [guards = running.guards](const VoltageReadings& r) { guards->onRound(r); });
    }
}

void warnGuardsInMemory() {
    printOut(
        "[⚠️] Kein \"state_dir\" gesetzt: ausgelöste Wächter werden nur im Speicher gehalten und bei einem "
        "Neustart vergessen.\n");
}

void keepHistoryIn(Running& running, const std::string& stateDir) {
    std::unique_ptr<HistorySaver> next;
    if (!stateDir.empty()) {
        // Told now rather than at the stop, when the history is lost. A
        // warning, not a stop: the history is for charts, and the switching
        // must not depend on it. Saving is still tried, so a directory made
        // usable later is used.
        if (Status usable = checkStateDir(stateDir); !usable)
            printOut("[⚠️] Verlauf kann nicht gespeichert werden (state_dir): " + usable.error().text + "\n");
        next = std::make_unique<HistorySaver>(*running.server->live->history, historyFilePath(stateDir),
                                              std::chrono::minutes(10));
    }
    HistorySaver* saver = next.get();
    setStopWork(saver != nullptr ? std::function<void()>([saver] { saver->saveNow(); }) : std::function<void()>());
    // The stop path no longer names the old one: it may go.
    running.saver = std::move(next);
}

void applyReload(Running& running, const Config& next, const VersionInfo& version, std::vector<GuardRule> guardRules,
                 std::vector<ScheduleRule> scheduleRules) {
    const std::string stateDir = config.StateDir;
    const int32_t interval = config.SampleIntervalMs;
    {
        std::lock_guard hardware(mutex);
        std::unique_lock texts(configLock);
        // Again under the lock: a toggle may have changed a State meanwhile.
        config = reloadedConfig(config, next);
        Version = version.Version;
        BuildDate = version.BuildDate;
    }
    if (running.pulses) {
        replacePulseTimes(*running.pulses, next.Relais);
        if (running.pulses->any()) running.pulses->startTimer();
    }
    if (running.guards) {
        if (next.StateDir != stateDir) {
            std::lock_guard hold(running.guardFileLock);
            running.guardFile = next.StateDir.empty() ? std::string() : guardFilePath(next.StateDir);
        }
        if (running.guards->view().empty() && !guardRules.empty() && next.StateDir.empty()) warnGuardsInMemory();
        running.guards->replaceRules(std::move(guardRules));
        // The state moves with the directory, as the journal does.
        if (next.StateDir != stateDir && !next.StateDir.empty() && !running.guards->view().empty())
            running.guards->saveNow();
    }
    if (running.server == nullptr) return;  // stage 8 takes the rest from config
    listenForGuards(running);
    replaceLogins(*running.server->logins, next.WebUsers);
    if (next.SampleIntervalMs != interval && running.server->live)
        setSampleInterval(*running.server->live, std::chrono::milliseconds(next.SampleIntervalMs));
    if (next.StateDir != stateDir) {
        keepHistoryIn(running, next.StateDir);
        if (running.journalWorker)
            running.journalWorker->keepIn(next.StateDir.empty() ? std::string() : journalFilePath(next.StateDir));
    }
    if (running.schedules) {
        const bool any = !scheduleRules.empty();
        running.schedules->replaceRules(std::move(scheduleRules));
        if (any) running.schedules->startTimer();
    }
}

std::shared_ptr<MqttLink> currentMqttLink(const Running& running) {
    std::lock_guard hold(running.mqttLock);
    return running.mqtt.link;
}

std::vector<std::string> keysNeedingRestart(const Config& running, const Config& next) {
    std::vector<std::string> keys;
    if (next.WebPort != running.WebPort) keys.emplace_back("web_port");
    if (next.I2CBus != running.I2CBus) keys.emplace_back("i2c_bus");
    if (next.ADS1115Address1 != running.ADS1115Address1) keys.emplace_back("ads1115_address_1");
    if (next.ADS1115Address2 != running.ADS1115Address2) keys.emplace_back("ads1115_address_2");
    if (!sameRelayWiring(running.Relais, next.Relais)) keys.emplace_back("relais_pins");
    // The schedules' clock source is set up once, at the start.
    if (next.ClockSync != running.ClockSync) keys.emplace_back("clock_sync");
    if (next.ClockSyncFile != running.ClockSyncFile) keys.emplace_back("clock_sync_file");
    return keys;
}

Config reloadedConfig(const Config& running, Config next) {
    next.WebPort = running.WebPort;
    next.I2CBus = running.I2CBus;
    next.ADS1115Address1 = running.ADS1115Address1;
    next.ADS1115Address2 = running.ADS1115Address2;
    if (!sameRelayWiring(running.Relais, next.Relais)) {
        next.Relais = running.Relais;  // no entry can be matched up: the names wait for the restart too
    } else {
        for (size_t i = 0; i < next.Relais.size(); ++i) {
            next.Relais[i].State = running.Relais[i].State;
            next.Relais[i].HeldBy = running.Relais[i].HeldBy;
            next.Relais[i].HeldState = running.Relais[i].HeldState;
        }
    }
    next.ClockSync = running.ClockSync;
    next.ClockSyncFile = running.ClockSyncFile;
    return next;
}

void reloadDaemon(Running& running) {
    std::lock_guard one(running.reloading);

    // Everything that can fail comes first; until the certificate is in
    // place nothing has changed.
    Result<Config> read = readConfigFile();
    if (!read) return refuse(read.error().text);
    Config next = std::move(*read);
    const VersionInfo version = readVersionFile().value_or(builtInVersion());

    auto settings = mqttSettingsFrom(next, localHostname());
    if (!settings) return refuse("Fehler beim Parsen der config.json: " + settings.error().text);
    const std::vector<std::string> restartKeys = keysNeedingRestart(config, next);
    // Only this thread writes config after startup; the relay table's live
    // fields (State, the guards' holds) change under the hardware lock.
    const Config inForce = [&next] {
        std::lock_guard hardware(mutex);
        return reloadedConfig(config, next);
    }();
    // Applied by the reload: checked against the new relay table and the one
    // in force (a changed wiring keeps the old), and made from the latter.
    std::vector<GuardRule> guardRules;
    std::vector<ScheduleRule> scheduleRules;
    for (const Config* c : {static_cast<const Config*>(&next), &inForce}) {
        auto guards = guardRulesFrom(*c);
        if (!guards) return refuse("Fehler beim Parsen der config.json: " + guards.error().text);
        auto schedules = scheduleRulesFrom(*c);
        if (!schedules) return refuse("Fehler beim Parsen der config.json: " + schedules.error().text);
        guardRules = std::move(*guards);
        scheduleRules = std::move(*schedules);
    }
    if (auto source = clockSyncFrom(next); !source)
        return refuse("Fehler beim Parsen der config.json: " + source.error().text);
    const MqttInputs mqttNow = mqttInputsOf(running.mqttSettings, config, {Version, BuildDate});
    const MqttInputs mqttNext = mqttInputsOf(*settings, inForce, version);
    const bool newMqtt = !(mqttNow == mqttNext);
    std::shared_ptr<MqttLink> link;
    if (newMqtt && *settings) {
        auto made = makeMqttLink(**settings);
        if (!made) return refuse("MQTT-Einrichtung fehlgeschlagen: " + made.error().text);
        link = std::move(*made);
    }
    if (running.server != nullptr) {
        if (Status tls = replaceCertificate(*running.server->certificate, inForce.SSLCert, inForce.SSLKey); !tls)
            return refuse(tls.error().text);
    }

    if (!restartKeys.empty())
        printOut("[⚠️] Neu laden: " + quotedList(restartKeys) +
                 " geändert; nicht übernommen, dafür ist ein Neustart nötig.\n");
    applyReload(running, inForce, version, std::move(guardRules), std::move(scheduleRules));
    // A guard the reload removed loses its entity only where the old link announced it.
    if (newMqtt)
        replaceMqtt(running, *settings, std::move(link),
                    mqttNow.settings ? mqttNow.guardNames : std::vector<std::string>{});
    printOut("[✅] Konfiguration neu geladen.\n");
}

}  // namespace relaisd
