// Relays with a pulse time ("pulse_s"): switched on by anyone, they switch
// themselves off after that time, through the toggle rules and lock. A
// relay a guard holds has no running time; it starts when the hold ends
// with the relay still on.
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

struct Pulses {
    // `seconds`: the pulse time of every relay ID that has one.
    Pulses(std::map<int32_t, double> seconds, PulseOutputs outputs, std::function<PulseClock::time_point()> now);
    Pulses(const Pulses&) = delete;
    Pulses& operator=(const Pulses&) = delete;

    // From the relay rules (RelayOutputs::switched), under the hardware
    // lock: on and free starts (or restarts) the time, anything else ends it.
    void switched(int32_t id, bool on, bool held);

    // Switches off every relay whose time is up.
    void switchOffDue();

    // When the next time is up; nothing while no time runs.
    std::optional<PulseClock::time_point> nextDue() const;

    // Runs switchOffDue on a thread of its own whenever a time is up, until
    // the object goes.
    void startTimer();

  private:
    void runTimer(const std::stop_token& stop);

    const std::map<int32_t, double> seconds_;
    const PulseOutputs outputs_;
    const std::function<PulseClock::time_point()> now_;
    mutable std::mutex lock_;  // due_, changed_; never held while switching
    std::condition_variable_any wake_;
    std::map<int32_t, PulseClock::time_point> due_;
    bool changed_ = false;
    std::jthread timer_;  // last: stopped and joined before the rest goes
};

}  // namespace relaisd
