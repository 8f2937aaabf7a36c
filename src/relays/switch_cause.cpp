/*
 * Names switch-cause kinds and builds SwitchCause values. A kind's name is found by using its enum
 * value as an index into kNames, and a name is turned back into a kind by scanning the same table.
 * The two stay inverse only while kNames follows the enum's order. Each builder starts from ofKind
 * and fills only the fields of its own kind.
 */
#include "relays/switch_cause.h"

#include <array>

namespace relaisd {
namespace {

// Index i holds the name of enum value i; the array is sized by switchCauseKinds, so it grows with
// the enum's last value.
constexpr std::array<std::string_view, switchCauseKinds> kNames = {"startup",  "web",   "mqtt", "guard",
                                                                   "schedule", "pulse", "stop"};

// A default cause with only the kind set, so every field of other kinds stays empty or zero and
// equality compares cleanly.
SwitchCause ofKind(SwitchCauseKind kind) {
    SwitchCause cause;
    cause.kind = kind;
    return cause;
}

}  // namespace

std::string_view switchCauseName(SwitchCauseKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// Exact, case-sensitive match over the table; "Web" or an empty name gives nothing.
std::optional<SwitchCauseKind> switchCauseKindNamed(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<SwitchCauseKind>(i);
    return std::nullopt;
}

SwitchCause webCause(std::string client, std::optional<std::string> user) {
    SwitchCause cause = ofKind(SwitchCauseKind::Web);
    cause.client = std::move(client);
    cause.user = std::move(user);
    return cause;
}

SwitchCause mqttCause() { return ofKind(SwitchCauseKind::Mqtt); }

SwitchCause guardCause(std::string guard, std::string channel, std::optional<double> value, double threshold) {
    SwitchCause cause = ofKind(SwitchCauseKind::Guard);
    cause.guard = std::move(guard);
    cause.channel = std::move(channel);
    cause.value = value;
    cause.threshold = threshold;
    return cause;
}

SwitchCause scheduleCause(std::string at) {
    SwitchCause cause = ofKind(SwitchCauseKind::Schedule);
    cause.at = std::move(at);
    return cause;
}

SwitchCause pulseCause(double seconds) {
    SwitchCause cause = ofKind(SwitchCauseKind::Pulse);
    cause.pulseS = seconds;
    return cause;
}

SwitchCause startupCause() { return ofKind(SwitchCauseKind::Startup); }

SwitchCause stopCause() { return ofKind(SwitchCauseKind::Stop); }

}  // namespace relaisd
