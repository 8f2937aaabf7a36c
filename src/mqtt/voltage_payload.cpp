#include "mqtt/voltage_payload.h"

#include <cmath>
#include <cstdio>

namespace relaisd {

int displayDecimals(double resolutionVolts) {
    if (!(resolutionVolts > 0) || !std::isfinite(resolutionVolts)) return 0;
    int decimals = 0;
    double step = 1;
    // A relative slack, so that a resolution of exactly 0.001 V, which is
    // not exact in binary, still gives 3.
    while (step > resolutionVolts * (1 + 1e-9) && decimals < 9) {
        step /= 10;
        ++decimals;
    }
    return decimals;
}

std::string voltagePayload(double volts, int decimals) {
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", decimals, volts);
    std::string out = text;
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    if (out == "-0") out = "0";
    return out;
}

bool voltageDue(const SentVoltage& last, const std::optional<double>& reading, const VoltagePublishRule& rule,
                std::chrono::steady_clock::time_point now) {
    if (!last.sent || last.value.has_value() != reading.has_value()) return true;
    if (!reading || *reading == *last.value) return false;
    // A hair of slack: 12.45 - 12.4 is a little below 0.05 in binary.
    return std::fabs(*reading - *last.value) >= rule.change - 1e-9 || now - last.at >= rule.interval;
}

}  // namespace relaisd
