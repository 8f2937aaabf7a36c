// Home Assistant MQTT discovery: the retained documents that make the board
// one device with a voltage sensor per channel, a switch per switchable
// relay, a read-only binary sensor per reserve relay and a "problem" binary
// sensor per guard.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/settings.h"
#include "relays/relais_data.h"

namespace relaisd {

struct MqttMessage {
    std::string topic;
    std::string payload;  // empty: deletes a retained document
};

// The relays that get an entity: the first entry of each ID, in table
// order (a later entry with the same ID is never switched).
std::vector<RelaisData> distinctRelays(const std::vector<RelaisData>& relays);

// What MQTT shows of one guard.
struct MqttGuard {
    std::string name;
    bool tripped = false;
};

// The guards' object ids, in their order: "guard_" and the name with every
// character other than letters, digits, '_' and '-' replaced by '_'; a
// name that gives an id already taken gets "_2", "_3" ... appended.
std::vector<std::string> guardObjectIds(const std::vector<std::string>& names);

// One document per channel, per distinct relay and per guard. A relay also gets an
// empty document on the other kind's topic, so a relay renamed into or out
// of reserve leaves no stale entity behind. A channel is available only
// while the board and its own reads are; `decimals` are its payloads'.
std::vector<MqttMessage> discoveryMessages(const MqttSettings& s, const std::vector<std::string>& channelNames,
                                           const std::array<int, 5>& decimals, const std::vector<RelaisData>& relays,
                                           const std::string& version, const std::vector<std::string>& guardNames = {});

// For every guard of `before` whose object id `now` does not have: an
// empty discovery document and an empty state, so that a guard a reload
// removed leaves no entity and no retained state behind.
std::vector<MqttMessage> removedGuardMessages(const MqttSettings& s, const std::vector<std::string>& before,
                                              const std::vector<std::string>& now);

}  // namespace relaisd
