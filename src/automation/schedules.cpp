/*
 * Runs the schedules on a thread of their own. Each look rereads the time zone, waits once for a
 * synchronised clock, and steps the rules under lock_; it then switches the due actions and
 * rebuilds the page's view without the lock. replaceRules shares rules, memory and view with the
 * thread and wakes it through changed_. Between looks the thread sleeps until the next minute
 * boundary, for at most kLookEvery.
 */
#include "automation/schedules.h"

#include <algorithm>
#include <cstdlib>

namespace relaisd {
namespace {

// Built by append: GCC 12 at -O3 misreads "0" + text (-Wrestrict).
std::string twoDigits(int64_t value) {
    std::string text;
    // E.g. 5 gives "05" and 12 gives "12".
    if (value < 10) text.push_back('0');
    return text.append(std::to_string(value));
}

// "+01:00"; seconds only where a zone has them.
std::string offsetText(int32_t offsetS) {
    const int32_t magnitude = std::abs(offsetS);
    std::string text = offsetS < 0 ? "-" : "+";
    // E.g. 19800 gives "+05:30" and -12600 gives "-03:30"; the sign comes from offsetS, the digits
    // from its magnitude.
    text.append(twoDigits(magnitude / 3600)).append(":").append(twoDigits(magnitude / 60 % 60));
    if (magnitude % 60 != 0) text.append(":").append(twoDigits(magnitude % 60));
    return text;
}

}  // namespace

Schedules::Schedules(ScheduleOutputs outputs, ScheduleClock clock)
    : outputs_(std::move(outputs)), clock_(std::move(clock)) {}

void Schedules::replaceRules(std::vector<ScheduleRule> rules) {
    std::lock_guard guard(lock_);
    // Schedules back after a time without any: what came meanwhile is no
    // stretch to catch up, the next look only notes the minute.
    if (rules_.empty()) memory_.lastCivilMinute.reset();
    rules_ = std::move(rules);
    viewMinute_.reset();  // the next action is looked for again
    changed_ = true;
    wake_.notify_all();
}

void Schedules::look() {
    clock_.reread();
    {
        std::lock_guard guard(lock_);
        // With no rules nothing runs, and the view is left as it is.
        if (rules_.empty()) return;
    }
    if (!started_) {
        if (!clock_.synchronized()) {
            // The waiting notice is printed and shown once; later looks return here until the
            // clock is synchronised.
            if (saidWaiting_) return;
            saidWaiting_ = true;
            outputs_.print("[⏰] Systemuhr nicht synchronisiert: Zeitpläne warten, bis sie es ist\n");
            {
                std::lock_guard guard(lock_);
                view_ = {true, std::nullopt};
            }
            outputs_.viewChanged();
            return;
        }
        // started_ and saidWaiting_ belong to the looking thread and live outside lock_.
        started_ = true;
        const LocalTime local = clock_.local(clock_.now());
        outputs_.print(std::string(saidWaiting_ ? "[⏰] Systemuhr synchronisiert: " : "[⏰] ") + "Zeitpläne laufen ab " +
                       clockText(local.minute) + " Ortszeit (UTC" + offsetText(local.offsetS) + ")\n");
    }

    const WallClock::time_point now = clock_.now();
    const LocalTime local = clock_.local(now);
    std::vector<ScheduleAction> due;
    std::vector<ScheduleRule> rules;
    ScheduleMemory memory;
    bool lookAgain = false;
    {
        std::lock_guard guard(lock_);
        due = stepSchedules(rules_, memory_, local);
        // The view is rebuilt when something ran, when the minute moved on, when no view exists
        // yet, or when the view still shows the wait for the clock.
        lookAgain = !due.empty() || !viewMinute_ || *viewMinute_ != local.civilMinute() || view_.waitingForClock;
        if (lookAgain) {
            // With these copies, the eight-day search in updateView runs without holding lock_.
            rules = rules_;
            memory = memory_;
            viewMinute_ = local.civilMinute();
        }
    }
    for (const ScheduleAction& action : due) {
        const std::string at = clockText(action.minute);
        // The memory marks the action done even when the switch is refused; only a switch that
        // happened is printed and announced.
        if (!outputs_.switchTo(action.relayId, action.on, at)) continue;
        outputs_.print("[⏰] Zeitplan: Relais ID " + std::to_string(action.relayId) + " um " + at + " " +
                       (action.on ? "eingeschaltet" : "ausgeschaltet") + "\n");
        outputs_.relaysChanged();
    }
    if (lookAgain) updateView(rules, memory, now);
}

void Schedules::updateView(const std::vector<ScheduleRule>& rules, const ScheduleMemory& memory,
                           WallClock::time_point now) {
    ScheduleView next;
    if (auto found = nextScheduleAction(rules, memory, now, clock_.local, kNextHorizon)) {
        std::string name;
        for (const ScheduleRule& rule : rules)
            if (rule.relayId == found->action.relayId) name = rule.relayName;
        next.next = ScheduleNext{found->action.relayId, name, found->action.on, found->local};
    }
    {
        std::lock_guard guard(lock_);
        if (view_ == next) return;
        view_ = next;
    }
    outputs_.viewChanged();
}

std::optional<ScheduleView> Schedules::view() const {
    std::lock_guard guard(lock_);
    if (rules_.empty()) return std::nullopt;
    return view_;
}

void Schedules::startTimer() {
    if (timer_.joinable()) return;
    timer_ = std::jthread([this](const std::stop_token& stop) { runTimer(stop); });
}

std::chrono::milliseconds Schedules::untilNextLook() const {
    // Before the start, a look comes every kLookEvery; after it, at the next boundary: at
    // 10:00:59.4 that is 600 ms, clamped to between 1 ms and 2 s.
    if (!started_) return kLookEvery;
    const WallClock::time_point now = clock_.now();
    const auto untilBoundary =
        std::chrono::ceil<std::chrono::milliseconds>(nextMinuteBoundary(now, clock_.local(now)) - now);
    return std::clamp(untilBoundary, std::chrono::milliseconds(1), std::chrono::milliseconds(kLookEvery));
}

void Schedules::runTimer(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        look();
        const std::chrono::milliseconds sleep = untilNextLook();
        std::unique_lock guard(lock_);
        // Wakes early on a stop request or when replaceRules set changed_, which is then cleared
        // for the next round.
        wake_.wait_for(guard, stop, sleep, [this] { return changed_; });
        changed_ = false;
    }
}

}  // namespace relaisd
