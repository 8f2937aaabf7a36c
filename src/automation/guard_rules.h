// The guards of the configuration, checked and resolved into what the state
// machine needs: a channel index, a direction, the relay and its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace relaisd {

struct GuardRule {
    std::string name;
    std::size_t channel = 0;  // 0 to 4, as the status document's v1 to v5
    std::string channelName;  // as the configuration names it, for the lines
    bool below = true;        // trips below the threshold, else above it
    double threshold = 0;
    double forS = 0;
    double release = 0;  // below: released above this; above: released below it
    double releaseForS = 0;
    int32_t relayId = 0;
    bool holdOn = false;  // "action": "on"
    bool restore = false;
    bool operator==(const GuardRule&) const = default;
};

// The configured names of the five channels, adcN_chM where a name is empty.
std::vector<std::string> channelNamesOf(const Config& c);

// Checks "guards" and every "pulse_s" against the relay table and the
// channels; the error names the element and the field, in German.
Result<std::vector<GuardRule>> guardRulesFrom(const Config& c);

}  // namespace relaisd
