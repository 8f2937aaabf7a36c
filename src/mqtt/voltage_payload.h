// Voltages on MQTT: as many decimals as the converter resolves, and only
// as often as a recorder needs them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace relaisd {

// The decimals that show a channel's resolution (volts per converter step):
// the fewest d with 10^-d not above it, at most 9; 0 for a channel that
// cannot change (factor 0). 125 µV (factor 1) gives 4, 1.25 mV gives 3.
int displayDecimals(double resolutionVolts);

// The reading rounded to `decimals` as a JSON number, without trailing
// zeros: 18.026249999999997 at 4 gives "18.0262", 12.5 gives "12.5", and
// -0 gives "0".
std::string voltagePayload(double volts, int decimals);

// When a channel's value goes out.
struct VoltagePublishRule {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
    double change = 0.05;  // volts

    bool operator==(const VoltagePublishRule&) const = default;
};

// What a channel last sent: nothing yet, a value, or "no reading".
struct SentVoltage {
    bool sent = false;
    std::optional<double> value;  // the payload's value; nothing: marked unavailable
    std::chrono::steady_clock::time_point at{};
};

// Whether `reading` (already rounded; nothing when the read failed) goes
// out now: the first one, a change between reading and no reading, a
// change by at least `rule.change`, or any change once `rule.interval` has
// passed since the last publish. An unchanged value is not sent again.
bool voltageDue(const SentVoltage& last, const std::optional<double>& reading, const VoltagePublishRule& rule,
                std::chrono::steady_clock::time_point now);

}  // namespace relaisd
