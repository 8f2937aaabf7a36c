// The guards at work: each sampling round steps every guard's state
// machine, switches its relay through the toggle rules when it trips or
// releases, and keeps the tripped state in the state file. A reload hands
// them new rules in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/guard_rules.h"
#include "automation/guard_state.h"
#include "core/result.h"
#include "live/voltage_readings.h"
#include "relays/switch_cause.h"

namespace relaisd {

// How the guards reach the relays and the world; the real ones in the
// daemon, recorders in tests.
struct GuardOutputs {
    // holdRelaisCallback / releaseRelaisCallback (relays/switching.h); the
    // cause names the guard, its channel, the reading and the threshold.
    std::function<std::optional<bool>(int32_t id, bool on, const std::string& holder, const SwitchCause& cause)> hold;
    std::function<void(int32_t id, const std::string& holder, std::optional<bool> restoreTo, const SwitchCause& cause)>
        release;
    // After a trip or release switched: the relays changed (event stream, MQTT).
    std::function<void()> relaysChanged = [] {};
    // Then: a guard's state changed (the page's guards, /metrics, MQTT).
    std::function<void()> stateChanged = [] {};
    std::function<void(std::string_view)> print;
    // Writes the state file; empty without a state directory.
    std::function<Status(std::string_view bytes)> save;
};

// What the page, /metrics and MQTT show of one guard.
struct GuardView {
    std::string name;
    std::string channelName;
    std::size_t channelIndex = 0;  // 0 to 4, as the status document's v1 to v5
    bool below = true;
    double threshold = 0;
    double release = 0;
    int32_t relayId = 0;
    bool holdOn = false;  // "action": "on"
    bool tripped = false;
    uint64_t trips = 0;
    std::optional<double> value;  // the last valid reading
};

struct Guards {
    Guards(std::vector<GuardRule> rules, GuardOutputs outputs, std::function<GuardClock::time_point()> now);
    Guards(const Guards&) = delete;
    Guards& operator=(const Guards&) = delete;

    // Startup: takes the saved state (of the file; empty on a first start or
    // without one) and holds the relay of every guard still tripped.
    void start(const std::string& savedFile);

    // One sampling round, from the sampler's thread.
    void onRound(const VoltageReadings& readings);

    // A reload: `next` takes the place of the rules, nothing is switched. A
    // guard of the same name on the same relay with the same action keeps
    // its state (tripped or armed, its timer, its trips); its thresholds,
    // times and channel may change. A tripped guard that is gone or moved
    // to another relay or action ends its hold, the relay staying as it is;
    // one still configured starts armed, as a new one does. After a change
    // the state file is written and one line says what changed.
    void replaceRules(std::vector<GuardRule> next);

    // Writes the state file now (a reload moved it to a new directory).
    void saveNow();

    std::vector<GuardView> view() const;

  private:
    void act(std::size_t index, GuardEvent event, double value);
    void saveLocked();

    const GuardOutputs outputs_;
    const std::function<GuardClock::time_point()> now_;
    // One round, the start or a reload at a time, switching included: a
    // reload never ends a hold that a round is about to take.
    std::mutex acting_;
    mutable std::mutex lock_;       // rules_ and states_ for view(); never held while switching
    std::vector<GuardRule> rules_;  // changed with both locks held
    std::vector<GuardState> states_;
};

}  // namespace relaisd
