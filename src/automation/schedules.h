// The schedules at work: a thread of their own looks at the local time at
// every minute boundary (and every few seconds, so a clock step or a new
// time zone is seen soon), waits for a synchronised clock first, and
// switches what is due through the toggle rules.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/schedule_clock.h"
#include "automation/schedule_rules.h"
#include "automation/schedule_step.h"

namespace relaisd {

// How the schedules reach the relays and the world; the real ones in the
// daemon, recorders in tests.
struct ScheduleOutputs {
    // Switches relay `id` to `on` by the toggle rules (exclusive mode, the
    // card, the main switch, a guard's hold); `at` is the entry's "HH:MM".
    // True when the relay went to `on`.
    std::function<bool(int32_t id, bool on, const std::string& at)> switchTo;
    // After a schedule switched a relay (event stream, MQTT).
    std::function<void()> relaysChanged = [] {};
    // After the view changed: the next action, or the wait for the clock.
    std::function<void()> viewChanged = [] {};
    std::function<void(std::string_view)> print;
};

// The clock of the schedules; the system's by default, a clock of their own
// in tests.
struct ScheduleClock {
    std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
    LocalTimeOf local = systemLocalTime;
    std::function<void()> reread = rereadTimeZone;  // before every look
    std::function<bool()> synchronized = [] { return true; };
};

struct ScheduleNext {
    int32_t id = 0;
    std::string name;  // the relay's
    bool on = false;
    LocalTime at;  // when it runs, local; second 0

    bool operator==(const ScheduleNext&) const = default;
};

// What the page shows of the schedules.
struct ScheduleView {
    bool waitingForClock = false;
    std::optional<ScheduleNext> next;  // within the coming 8 days

    bool operator==(const ScheduleView&) const = default;
};

inline constexpr std::chrono::minutes kNextHorizon{8 * 24 * 60};
// The longest sleep between two looks, and while waiting for the clock.
inline constexpr std::chrono::seconds kLookEvery{2};

struct Schedules {
    Schedules(ScheduleOutputs outputs, ScheduleClock clock);
    Schedules(const Schedules&) = delete;
    Schedules& operator=(const Schedules&) = delete;

    // The rules in force (startup, reload); the memory of what ran stays.
    void replaceRules(std::vector<ScheduleRule> rules);

    // One look: waits for the clock, or runs what is due since the last
    // look and updates the next action.
    void look();

    // Nothing while there are no rules.
    std::optional<ScheduleView> view() const;

    // Runs look() on a thread of its own until the object goes; once.
    void startTimer();

  private:
    void runTimer(const std::stop_token& stop);
    std::chrono::milliseconds untilNextLook() const;
    void updateView(const std::vector<ScheduleRule>& rules, const ScheduleMemory& memory, WallClock::time_point now);

    const ScheduleOutputs outputs_;
    const ScheduleClock clock_;
    bool started_ = false;      // the looking thread's own
    bool saidWaiting_ = false;  // likewise
    mutable std::mutex lock_;   // the fields below; never held while switching
    std::condition_variable_any wake_;
    std::vector<ScheduleRule> rules_;
    ScheduleMemory memory_;
    ScheduleView view_;
    std::optional<int64_t> viewMinute_;  // the local minute view_ was made at
    bool changed_ = false;
    std::jthread timer_;  // last: stopped and joined before the rest goes
};

}  // namespace relaisd
