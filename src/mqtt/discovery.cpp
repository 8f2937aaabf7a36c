/*
 * Builds the Home Assistant discovery messages as pairs of topic and JSON text, each document
 * assembled by appending members to a string. The device object is built once per call and copied
 * into every entity, so all of them join one device. Relays are reduced to one per ID and guards
 * get unique object ids first; removedGuardMessages numbers guards the same way, so a before list
 * and a now list can be compared by id.
 */
#include "mqtt/discovery.h"

#include <algorithm>

#include "mqtt/topics.h"
#include "relays/switching.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

// Appends ,"key":"text" (no comma right after an opening brace).
void member(std::string& out, const char* key, std::string_view text) {
    // An empty string gets the comma too: the members strings built apart start with one and are
    // appended after the shared members.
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

// The members every entity shares, then the device. `availability`: the
// entity's own members for it; empty: the board's availability topic.
std::string entityDocument(const MqttSettings& s, const std::string& name, const std::string& objectId,
                           const std::string& members, const std::string& device,
                           const std::string& availability = {}) {
    std::string out = "{";
    member(out, "name", name);
    // With nodeId "n" and object id "v3" this gives "n_v3", unique across all the node's entities.
    member(out, "unique_id", s.nodeId + "_" + objectId);
    if (availability.empty())
        member(out, "availability_topic", availabilityTopic(s.prefix));
    else
        out += availability;
    out += members;
    // The device is already JSON and goes in unquoted.
    out += ",\"device\":" + device + "}";
    return out;
}

}  // namespace

std::vector<RelaisData> distinctRelays(const std::vector<RelaisData>& relays) {
    std::vector<RelaisData> out;
    for (const RelaisData& r : relays) {
        // A linear search per entry: the first entry of an ID wins, and later ones, with their
        // names and states, are skipped.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const RelaisData& o) { return o.ID == r.ID; });
        if (!seen) out.push_back(r);
    }
    return out;
}

std::vector<std::string> guardObjectIds(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const std::string id = "guard_" + discoveryId(name);
        std::string unique = id;
        // Checked against every id already given, suffixed ones included: if "guard_x" and
        // "guard_x_2" are taken, a third name giving "guard_x" becomes "guard_x_3".
        for (int n = 2; std::find(out.begin(), out.end(), unique) != out.end(); ++n)
            unique = id + "_" + std::to_string(n);
        out.push_back(std::move(unique));
    }
    return out;
}

std::vector<MqttMessage> discoveryMessages(const MqttSettings& s, const std::vector<std::string>& channelNames,
                                           const std::array<int, 5>& decimals, const std::vector<RelaisData>& relays,
                                           const std::string& version, const std::vector<std::string>& guardNames) {
    const std::string device = deviceObject(s, version);
    std::vector<MqttMessage> out;
    for (int ch = 0; ch < 5; ++ch) {
        std::string objectId = "v";
        objectId += std::to_string(ch + 1);
        // A name missing from a short list, or left empty, falls back to "Kanal" and the channel
        // number.
        const std::string& configured = ch < static_cast<int>(channelNames.size()) ? channelNames[ch] : "";
        std::string members;
        member(members, "state_topic", voltageTopic(s.prefix, ch));
        members += R"(,"device_class":"voltage","unit_of_measurement":"V","state_class":"measurement")";
        members += ",\"suggested_display_precision\":" + std::to_string(decimals[static_cast<std::size_t>(ch)]);
        // Unavailable while the board is offline or this channel's reads fail.
        std::string availability = ",\"availability\":[{";
        member(availability, "topic", availabilityTopic(s.prefix));
        availability += "},{";
        member(availability, "topic", voltageAvailabilityTopic(s.prefix, ch));
        availability += "}],\"availability_mode\":\"all\"";
        // Passing its own availability makes entityDocument leave out the single
        // availability_topic.
        out.push_back({entityTopic(s, "sensor", objectId),
                       entityDocument(s, configured.empty() ? "Kanal " + std::to_string(ch + 1) : configured, objectId,
                                      members, device, availability)});
    }
    for (const RelaisData& r : distinctRelays(relays)) {
        const std::string objectId = "relay_" + std::to_string(r.ID);
        const std::string name = r.Name.empty() ? "Relais " + std::to_string(r.ID) : r.Name;
        std::string members;
        member(members, "state_topic", relayStateTopic(s.prefix, r.ID));
        // A reserve relay gets no command topic and no state_on/state_off, only a read-only binary
        // sensor.
        const bool reserve = isReserveProtected(r.Name);
        if (!reserve) member(members, "command_topic", relayCommandTopic(s.prefix, r.ID));
        members += R"(,"payload_on":"ON","payload_off":"OFF")";
        if (!reserve) members += R"(,"state_on":"ON","state_off":"OFF")";
        const char* kind = reserve ? "binary_sensor" : "switch";
        const char* other = reserve ? "switch" : "binary_sensor";
        out.push_back({entityTopic(s, kind, objectId), entityDocument(s, name, objectId, members, device)});
        // The other component's topic is cleared on each call, whether or not the relay ever had
        // that kind.
        out.push_back({entityTopic(s, other, objectId), ""});
    }
    const std::vector<std::string> guardIds = guardObjectIds(guardNames);
    // guardIds has one entry per name in the same order, so both lists share the index.
    for (std::size_t i = 0; i < guardNames.size(); ++i) {
        std::string members;
        member(members, "state_topic", guardStateTopic(s.prefix, guardIds[i]));
        members += R"(,"device_class":"problem","payload_on":"ON","payload_off":"OFF")";
        out.push_back({entityTopic(s, "binary_sensor", guardIds[i]),
                       entityDocument(s, guardNames[i], guardIds[i], members, device)});
    }
    return out;
}

std::vector<MqttMessage> removedGuardMessages(const MqttSettings& s, const std::vector<std::string>& before,
                                              const std::vector<std::string>& now) {
    const std::vector<std::string> kept = guardObjectIds(now);
    std::vector<MqttMessage> out;
    // With before ["A","A"] and now ["A"], the ids are guard_A, guard_A_2 and guard_A, so only
    // guard_A_2 gets its discovery document and retained state cleared.
    for (const std::string& id : guardObjectIds(before)) {
        if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
        out.push_back({entityTopic(s, "binary_sensor", id), ""});
        out.push_back({guardStateTopic(s.prefix, id), ""});
    }
    return out;
}

}  // namespace relaisd
