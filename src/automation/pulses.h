// Relays with a pulse time ("pulse_s"): switched on by anyone, they switch
// themselves off after that time, through the toggle rules and lock. A
// relay a guard holds has no running time; it starts when the hold ends
// with the relay still on. A reload hands over new pulse times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "relays/switch_cause.h"

namespace relaisd {

using PulseClock = std::chrono::steady_clock;

// How the pulses reach the relays and the world; the real ones in the
// daemon, recorders in tests.
struct PulseOutputs {
    // setRelaisIfCallback(id, false, stillDue, cause) (relays/switching.h):
    // true when the relay went off. The cause carries the pulse time.
    std::function<bool(int32_t id, const std::function<bool()>& stillDue, const SwitchCause& cause)> switchOff;
    // After a pulse switched a relay off (event stream, MQTT).
    std::function<void()> relaysChanged = [] {};
    std::function<void(std::string_view)> print;
};

// The pulse time of every relay ID that has one ("pulse_s" above 0); only
// the first entry of an ID is ever switched.
std::map<int32_t, double> pulseTimesOf(const std::vector<RelaisConf>& relais);

struct Pulses {
    // `seconds`: the pulse time of every relay ID that has one.
    Pulses(std::map<int32_t, double> seconds, PulseOutputs outputs, std::function<PulseClock::time_point()> now);
    Pulses(const Pulses&) = delete;
    Pulses& operator=(const Pulses&) = delete;

    // From the relay rules (RelayOutputs::switched), under the hardware
    // lock: on and free starts (or restarts) the time, anything else ends it.
    void switched(int32_t id, bool on, bool held);

    // A reload, under the hardware lock like `switched`: from now on
    // `seconds` count for the next switching on. A running time keeps its
    // deadline, or ends when its relay has no pulse time any more (the
    // relay stays on). A relay of `onAndFree` that has a pulse time but no
    // running time starts one now.
    void replaceTimes(std::map<int32_t, double> seconds, const std::vector<int32_t>& onAndFree);

    // Whether any relay has a pulse time.
    bool any() const;

    // Switches off every relay whose time is up.
    void switchOffDue();

    // When the next time is up; nothing while no time runs.
    std::optional<PulseClock::time_point> nextDue() const;

    // Runs switchOffDue on a thread of its own whenever a time is up, until
    // the object goes; once, later calls do nothing.
    void startTimer();

  private:
    // A running time, with the pulse time it was started from.
    struct Due {
        PulseClock::time_point at;
        double seconds = 0;
    };

    void runTimer(const std::stop_token& stop);
    void startLocked(int32_t id, double seconds);

    const PulseOutputs outputs_;
    const std::function<PulseClock::time_point()> now_;
    mutable std::mutex lock_;  // all below; never held while switching
    std::condition_variable_any wake_;
    std::map<int32_t, double> seconds_;
    std::map<int32_t, Due> due_;
    bool changed_ = false;
    std::jthread timer_;  // last: stopped and joined before the rest goes
};

}  // namespace relaisd
