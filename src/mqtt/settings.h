// The MQTT link's settings, checked from the "mqtt_*" keys of config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/result.h"
#include "mqtt/voltage_payload.h"

namespace relaisd {

struct MqttSettings {
    bool tls = false;  // mqtts://
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
    std::string user;  // empty: no login
    std::optional<std::string> password;
    std::string caFile;  // empty: the system's certificate store
    std::string prefix;  // every topic of ours is "<prefix>/..."
    std::string discoveryPrefix;
    std::string nodeId;  // the prefix in [A-Za-z0-9_-]: client id, device id
    std::string hostname;
    VoltagePublishRule voltagePublishing;  // "mqtt_publish_interval_s", "mqtt_publish_change_v"

    bool operator==(const MqttSettings&) const = default;
};

// Nothing when "mqtt_broker" is not set (and no other mqtt key is). The
// password file is read here; an error names the key, in German.
Result<std::optional<MqttSettings>> mqttSettingsFrom(const Config& c, std::string_view hostname);

// The machine's host name, for the default prefix and the device name.
std::string localHostname();

}  // namespace relaisd
