// Our topics under the prefix, and the payloads on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relaisd {

// "online" (retained) while connected; the last will and a clean stop
// leave "offline".
std::string availabilityTopic(const std::string& prefix);
// Channel 0 to 4: "<prefix>/voltage/v1" to ".../v5", the volts as a number
// (empty while the channel has no reading).
std::string voltageTopic(const std::string& prefix, int channel);
// "online" (retained) while the channel's reads succeed, "offline" while
// they fail: ".../voltage/v1/availability".
std::string voltageAvailabilityTopic(const std::string& prefix, int channel);
// "ON" or "OFF", retained.
std::string relayStateTopic(const std::string& prefix, int32_t id);
// Takes "ON" or "OFF"; only switchable relays have one.
std::string relayCommandTopic(const std::string& prefix, int32_t id);
// A guard's state, "ON" while tripped, retained: ".../guard/<object id>/state"
// (object id: guardObjectIds in mqtt/discovery.h).
std::string guardStateTopic(const std::string& prefix, const std::string& objectId);

// The text as a node or object id for Home Assistant's discovery topics:
// every character other than letters, digits, '_' and '-' becomes '_'.
std::string discoveryId(std::string_view text);

inline constexpr const char* kPayloadOnline = "online";
inline constexpr const char* kPayloadOffline = "offline";
inline constexpr const char* kPayloadOn = "ON";
inline constexpr const char* kPayloadOff = "OFF";

}  // namespace relaisd
