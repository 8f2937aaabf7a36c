// The configuration and version files: records, globals and loaders.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace relaisd {

inline constexpr int32_t defaultSampleIntervalMs = 1000;
inline constexpr int32_t minSampleIntervalMs = 100;
inline constexpr int32_t maxSampleIntervalMs = 60000;

struct RelaisConf {
    int32_t ID = 0;
    std::string Name;
    std::string GPIO;
    bool State = false;  // live on/off state; never read from or written to a file
    double PulseS = 0;   // "pulse_s": switched on, it switches itself off after this long; 0: never
    // Live too: the guards holding this relay in HeldState (first entry of an ID only).
    std::vector<std::string> HeldBy{};
    bool HeldState = false;
};

// A guard ("guards"): holds a relay in one state while a channel's voltage
// is past a threshold. Exactly one of Below and Above is given (NaN: not
// given; JSON cannot write a NaN); Release NaN means the threshold itself.
struct GuardConf {
    std::string Name;
    std::string Channel;
    double Below = std::numeric_limits<double>::quiet_NaN();
    double Above = std::numeric_limits<double>::quiet_NaN();
    double ForS = 0;
    double Release = std::numeric_limits<double>::quiet_NaN();
    double ReleaseForS = 0;
    int32_t ID = 0;
    std::string Action;
    bool Restore = false;
};

// A schedule entry ("schedules"): switches relay ID on and/or off at local
// times ("HH:MM") on the ISO weekdays in Days (1 = Monday; not given: every
// day). On, Off and Days stay empty when not given.
struct ScheduleConf {
    int32_t ID = 0;
    std::optional<std::string> On;
    std::optional<std::string> Off;
    std::optional<std::vector<int32_t>> Days;
};

// One login of the web interface ("web_users").
struct WebUser {
    std::string Name;
    std::string PasswordHash;  // crypt(3): yescrypt or sha512-crypt
    bool MaySwitch = true;     // false: sees everything, switches nothing

    bool operator==(const WebUser&) const = default;
};

struct Config {
    std::string WebPort;
    std::string SSLCert;
    std::string SSLKey;
    std::string I2CBus;
    uint16_t ADS1115Address1 = 0;
    uint16_t ADS1115Address2 = 0;
    std::string NameAdc1Ch0;
    double FactorAdc1Ch0 = 0;
    std::string NameAdc1Ch1;
    double FactorAdc1Ch1 = 0;
    std::string NameAdc1Ch2;
    double FactorAdc1Ch2 = 0;
    std::string NameAdc1Ch3;
    double FactorAdc1Ch3 = 0;
    std::string NameAdc2Ch0;
    double FactorAdc2Ch0 = 0;
    std::vector<RelaisConf> Relais;
    std::vector<WebUser> WebUsers;  // empty: no login
    // Optional: the sampling interval of the event stream, and the directory
    // of the history's state file (empty: the history is kept in memory only).
    int32_t SampleIntervalMs = defaultSampleIntervalMs;
    std::string StateDir;
    // MQTT ("mqtt_*"); without a broker nothing of it runs. The password is
    // read from a file; "mqtt_password" is only recorded to refuse it.
    std::string MqttBroker;
    std::string MqttUser;
    std::string MqttPasswordFile;
    std::string MqttPassword;
    std::string MqttCAFile;
    std::string MqttTopicPrefix;
    std::string MqttDiscoveryPrefix;
    // NaN: not set (JSON has no NaN), so the defaults stay with the MQTT side.
    double MqttPublishIntervalS = std::numeric_limits<double>::quiet_NaN();
    double MqttPublishChangeV = std::numeric_limits<double>::quiet_NaN();
    std::vector<GuardConf> Guards;
    std::vector<ScheduleConf> Schedules;
    // How the schedules learn that the system clock is right (automation/
    // schedule_rules.h): "auto", "timesyncd", "kernel" or "trust", and the
    // flag file of systemd-timesyncd.
    std::string ClockSync = "auto";
    std::string ClockSyncFile = "/run/systemd/timesync/synchronized";
};

struct VersionInfo {
    std::string Version;
    std::string BuildDate;
};

// The one configuration, written at startup (stage 2) and by a reload.
extern Config config;
// The version pair; compiled-in values come from the build settings.
extern std::string Version;
extern std::string BuildDate;

// A reload writes `config`, Version and BuildDate while holding both the
// hardware lock (for what is read under it: the relay table, the factors)
// and this one exclusively (for what is read without it: the channel
// names, the version pair). Readers of the latter take it shared. Order:
// the hardware lock first.
extern std::shared_mutex configLock;

// Decoders behind the loaders: `into` is updated field by field, as the
// mapping rules say; on error it may hold a partial result.
Status decodeConfig(std::string_view json, Config& into);
Status decodeVersionInfo(std::string_view json, VersionInfo& into);
// Checks what decoding cannot: values out of their bounds.
Status checkConfig(const Config& c);

// What decoding cannot see in "web_users": names that HTTP Basic cannot
// carry or that repeat, hashes of a kind we do not take.
Status checkWebUsers(const std::vector<WebUser>& users);

// "config.json" read, decoded and checked as stage 2 does it; the error is
// the whole message of the fatal stop ("Fehler beim Lesen der config.json:
// ..." or "Fehler beim Parsen der config.json: ...").
Result<Config> readConfigFile();
// "version.json" when it reads and decodes without an error.
std::optional<VersionInfo> readVersionFile();
// The compiled-in version pair, which stands when "version.json" does not.
VersionInfo builtInVersion();

// Stage 1: never fails, prints nothing.
void loadVersionInfo();
// Stage 2: fatal stop on a read or decoding error.
void loadConfig();
// Version callback of the web interface: {Version, BuildDate}, under
// configLock.
std::pair<std::string, std::string> callbackGetVersion();

}  // namespace relaisd
