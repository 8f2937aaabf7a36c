// Why a relay changed its state: handed down through every switching call
// to the relay rules' watcher, so the record of a change is made in the
// same locked step as the change itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relaisd {

// Listed in the order of their names' table; Stop stays last.
enum class SwitchCauseKind { Startup, Web, Mqtt, Guard, Schedule, Pulse, Stop };

inline constexpr int switchCauseKinds = static_cast<int>(SwitchCauseKind::Stop) + 1;

// "startup", "web", "mqtt", "guard", "schedule", "pulse", "stop".
std::string_view switchCauseName(SwitchCauseKind kind);

// The kind of a name switchCauseName gives; nothing for any other text.
std::optional<SwitchCauseKind> switchCauseKindNamed(std::string_view name);

// The kind's fields; the others stay empty.
struct SwitchCause {
    SwitchCauseKind kind = SwitchCauseKind::Web;
    // Web: the client's address (no port), and the user when logged in.
    std::string client;
    std::optional<std::string> user;
    // Guard: its name, its channel's name, the reading that tripped or
    // released it (none when it holds again at startup) and the threshold
    // passed (the release value for a release).
    std::string guard;
    std::string channel;
    std::optional<double> value;
    double threshold = 0;
    // Schedule: the entry's time of day, "HH:MM".
    std::string at;
    // Pulse: the relay's pulse time in seconds.
    double pulseS = 0;

    bool operator==(const SwitchCause&) const = default;
};

SwitchCause webCause(std::string client, std::optional<std::string> user);
SwitchCause mqttCause();
SwitchCause guardCause(std::string guard, std::string channel, std::optional<double> value, double threshold);
SwitchCause scheduleCause(std::string at);
SwitchCause pulseCause(double seconds);
SwitchCause startupCause();
SwitchCause stopCause();

}  // namespace relaisd
