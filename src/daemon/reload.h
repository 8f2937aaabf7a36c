// Reload on SIGHUP: config.json, version.json and the certificate read
// again and applied without touching the hardware. One place applies a new
// configuration (applyReload); what needs the hardware or the listener
// again waits for a restart.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/guard_rules.h"
#include "automation/schedule_rules.h"
#include "core/config.h"
#include "mqtt/settings.h"

namespace relaisd {

struct Server;
struct MqttLink;
struct HistorySaver;
struct RoundListener;
struct Guards;
struct Pulses;
struct Schedules;
struct Journal;
struct JournalWorker;

// The running MQTT link; swapped by a reload. It listens to the sampling
// rounds itself, while it is connected.
struct MqttInUse {
    std::shared_ptr<MqttLink> link;  // none without "mqtt_broker"
};

// What a reload reaches in the running daemon. Startup fills it; it lives
// until the process ends.
struct Running {
    // One reload at a time; stage 8 sets up the server under it, so a
    // reload sees either no server or a complete one.
    std::mutex reloading;
    Server* server = nullptr;

    // The link in force: read by the toggle slot and the stop path, which
    // must not wait for a reload, so under a lock of its own.
    mutable std::mutex mqttLock;
    MqttInUse mqtt;

    // Under `reloading`: what the link in force was made from, and the
    // saver of the history (none without "state_dir").
    std::optional<MqttSettings> mqttSettings;
    std::unique_ptr<HistorySaver> saver;

    // The guards, always there; a reload replaces their rules in place.
    // Their place on the sampling rounds (under `reloading`) only while
    // there are rules and a server.
    std::shared_ptr<Guards> guards;
    std::shared_ptr<RoundListener> guardRounds;
    // Where the guards write their state ("<state_dir>/guards.json", empty
    // without one); read by the sampler's thread, so under a lock of its own.
    mutable std::mutex guardFileLock;
    std::string guardFile;
    // The pulse times, always there, watching every switching; their
    // thread only once a relay has one. A reload replaces the times.
    std::shared_ptr<Pulses> pulses;

    // The schedules; always there, their thread only once there are rules.
    // A reload replaces the rules and keeps the memory of what ran.
    std::shared_ptr<Schedules> schedules;
    // The journal and the thread that writes its file; set up once at
    // startup, never replaced (a new "state_dir" moves the file).
    std::shared_ptr<Journal> journal;
    std::unique_ptr<JournalWorker> journalWorker;
};

std::shared_ptr<MqttLink> currentMqttLink(const Running& running);

// Starts the link on the server's rounds and relay changes, and the
// guards' states (none: nullptr). `guardsBefore`: the guards' names the
// replaced link announced, whose gone ones it deletes.
MqttInUse connectMqtt(const Server& server, const std::shared_ptr<MqttLink>& link, std::shared_ptr<Guards> guards,
                      std::vector<std::string> guardsBefore = {});

// The guards on the sampler's rounds while they have rules and there is a
// server, off them otherwise: rounds do not run for nothing.
void listenForGuards(Running& running);

// Told when guards have no "state_dir" to keep their state in.
void warnGuardsInMemory();

// Saves the server's history into "<stateDir>/history.bin" from now on (and
// on the stop path); an empty directory: in memory only. A directory that
// cannot take the file is told in one line.
void keepHistoryIn(Running& running, const std::string& stateDir);

// The one place where a new configuration takes effect, `reloading` held:
// relay names and factors under the hardware lock (a relay's State stays),
// names and the version pair for the web, logins, the sampling interval
// (sampler, history, event stream), the state directory of the history and
// the journal, the guards, the pulse times, the schedules (the MQTT link is
// replaced after it). Nothing is switched. Keys added later belong here.
// The guards and schedules come made from `next` and checked.
void applyReload(Running& running, const Config& next, const VersionInfo& version, std::vector<GuardRule> guardRules,
                 std::vector<ScheduleRule> scheduleRules);

// The keys of `next` that differ from `running` and need the hardware or
// the listener again: "web_port", "i2c_bus", "ads1115_address_1",
// "ads1115_address_2", "relais_pins" when the number, order, IDs or GPIO
// names of its entries differ, "clock_sync" and "clock_sync_file".
std::vector<std::string> keysNeedingRestart(const Config& running, const Config& next);

// `next` with what cannot change while running taken from `running`, and
// every relay's live State kept: the configuration a reload puts in force.
Config reloadedConfig(const Config& running, Config next);

// SIGHUP: reads the files, and either applies them or, on an error, keeps
// everything as it runs with one error line.
void reloadDaemon(Running& running);

}  // namespace relaisd
