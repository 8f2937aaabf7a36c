#include "mqtt/discovery.h"

#include <algorithm>

#include "mqtt/topics.h"
#include "relays/switching.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

// Appends ,"key":"text" (no comma right after an opening brace).
void member(std::string& out, const char* key, std::string_view text) {
    if (out.empty() || out.back() != '{') out += ',';
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, text);
}

std::string deviceObject(const MqttSettings& s, const std::string& version) {
    std::string out = "{\"identifiers\":[";
    appendJsonString(out, s.nodeId);
    out += "]";
    member(out, "name", "relaisd " + (s.hostname.empty() ? s.prefix : s.hostname));
    member(out, "manufacturer", "relaisd");
    member(out, "model", "ADS1115 / Abacom USB-Relaiskarte");
    member(out, "sw_version", version);
    out += '}';
    return out;
}

std::string entityTopic(const MqttSettings& s, const char* component, const std::string& objectId) {
    return s.discoveryPrefix + "/" + component + "/" + s.nodeId + "/" + objectId + "/config";
}

// The members every entity shares, then the device.
std::string entityDocument(const MqttSettings& s, const std::string& name, const std::string& objectId,
                           const std::string& members, const std::string& device) {
    std::string out = "{";
    member(out, "name", name);
    member(out, "unique_id", s.nodeId + "_" + objectId);
    member(out, "availability_topic", availabilityTopic(s.prefix));
    out += members;
    out += ",\"device\":" + device + "}";
    return out;
}

}  // namespace

std::vector<RelaisData> distinctRelays(const std::vector<RelaisData>& relays) {
    std::vector<RelaisData> out;
    for (const RelaisData& r : relays) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const RelaisData& o) { return o.ID == r.ID; });
        if (!seen) out.push_back(r);
    }
    return out;
}

std::vector<MqttMessage> discoveryMessages(const MqttSettings& s, const std::vector<std::string>& channelNames,
                                           const std::vector<RelaisData>& relays, const std::string& version) {
    const std::string device = deviceObject(s, version);
    std::vector<MqttMessage> out;
    for (int ch = 0; ch < 5; ++ch) {
        std::string objectId = "v";
        objectId += std::to_string(ch + 1);
        const std::string& configured = ch < static_cast<int>(channelNames.size()) ? channelNames[ch] : "";
        std::string members;
        member(members, "state_topic", voltageTopic(s.prefix, ch));
        members += R"(,"device_class":"voltage","unit_of_measurement":"V","state_class":"measurement")";
        out.push_back({entityTopic(s, "sensor", objectId),
                       entityDocument(s, configured.empty() ? "Kanal " + std::to_string(ch + 1) : configured, objectId,
                                      members, device)});
    }
    for (const RelaisData& r : distinctRelays(relays)) {
        const std::string objectId = "relay_" + std::to_string(r.ID);
        const std::string name = r.Name.empty() ? "Relais " + std::to_string(r.ID) : r.Name;
        std::string members;
        member(members, "state_topic", relayStateTopic(s.prefix, r.ID));
        const bool reserve = isReserveProtected(r.Name);
        if (!reserve) member(members, "command_topic", relayCommandTopic(s.prefix, r.ID));
        members += R"(,"payload_on":"ON","payload_off":"OFF")";
        if (!reserve) members += R"(,"state_on":"ON","state_off":"OFF")";
        const char* kind = reserve ? "binary_sensor" : "switch";
        const char* other = reserve ? "switch" : "binary_sensor";
        out.push_back({entityTopic(s, kind, objectId), entityDocument(s, name, objectId, members, device)});
        out.push_back({entityTopic(s, other, objectId), ""});
    }
    return out;
}

}  // namespace relaisd
