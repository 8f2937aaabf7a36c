/*
 * Builds topic strings by joining them onto a prefix that is taken as given, and turns text into
 * discovery ids. Callers must supply a prefix already checked, as mqttSettingsFrom does.
 */
#include "mqtt/topics.h"

namespace relaisd {

std::string availabilityTopic(const std::string& prefix) { return prefix + "/availability"; }

std::string voltageTopic(const std::string& prefix, int channel) {
    // Channels are numbered from 0 here and from 1 in the topic: channel 0 gives
    // "<prefix>/voltage/v1".
    return prefix + "/voltage/v" + std::to_string(channel + 1);
}

std::string voltageAvailabilityTopic(const std::string& prefix, int channel) {
    return voltageTopic(prefix, channel) + "/availability";
}

std::string relayStateTopic(const std::string& prefix, int32_t id) {
    return prefix + "/relay/" + std::to_string(id) + "/state";
}

std::string relayCommandTopic(const std::string& prefix, int32_t id) {
    return prefix + "/relay/" + std::to_string(id) + "/set";
}

std::string guardStateTopic(const std::string& prefix, const std::string& objectId) {
    return prefix + "/guard/" + objectId + "/state";
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '_'; empty text
// gives an empty id.
std::string discoveryId(std::string_view text) {
    std::string id;
    for (char ch : text) {
        const bool plain =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        id += plain ? ch : '_';
    }
    return id;
}

}  // namespace relaisd
