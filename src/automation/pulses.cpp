/*
 * Switches relays off when their pulse time runs out: switched starts or cancels a relay's due
 * time, a timer thread sleeps until the earliest due time or a change, and switchOffDue turns off
 * what has come due through outputs_.switchOff. lock_ guards seconds_, due_ and changed_; every
 * change sets changed_ and wakes the timer so it works out its wait again.
 */
#include "automation/pulses.h"

#include <string>
#include <utility>
#include <vector>

#include "text/json_write.h"

namespace relaisd {

std::map<int32_t, double> pulseTimesOf(const std::vector<RelaisConf>& relais) {
    std::map<int32_t, double> seconds;
    for (const RelaisConf& r : relais) {
        // The first entry of an ID wins, and times of zero or less are dropped, so only IDs with a
        // positive pulse remain.
        if (!seconds.contains(r.ID)) seconds[r.ID] = r.PulseS;
    }
    std::erase_if(seconds, [](const auto& entry) { return entry.second <= 0; });
    return seconds;
}

Pulses::Pulses(std::map<int32_t, double> seconds, PulseOutputs outputs, std::function<PulseClock::time_point()> now)
    : outputs_(std::move(outputs)), now_(std::move(now)), seconds_(std::move(seconds)) {}

void Pulses::startLocked(int32_t id, double seconds) {
    // The fractional seconds are converted to the clock's ticks; a restart replaces any earlier
    // due time.
    due_[id] = {now_() + std::chrono::duration_cast<PulseClock::duration>(std::chrono::duration<double>(seconds)),
                seconds};
}

void Pulses::switched(int32_t id, bool on, bool held) {
    std::lock_guard guard(lock_);
    auto pulse = seconds_.find(id);
    // Relays without a pulse time are ignored and don't wake the timer.
    if (pulse == seconds_.end()) return;
    // Only a relay turned on without being held starts its pulse; turning it off, or holding it,
    // cancels the pulse.
    if (on && !held) {
        startLocked(id, pulse->second);
    } else {
        due_.erase(id);
    }
    changed_ = true;
    wake_.notify_all();
}

void Pulses::replaceTimes(std::map<int32_t, double> seconds, const std::vector<int32_t>& onAndFree) {
    std::lock_guard guard(lock_);
    seconds_ = std::move(seconds);
    // Due times of relays that lost their pulse time are dropped; relays in onAndFree without a
    // running time get a fresh full one.
    std::erase_if(due_, [this](const auto& entry) { return !seconds_.contains(entry.first); });
    for (int32_t id : onAndFree) {
        auto pulse = seconds_.find(id);
        if (pulse != seconds_.end() && !due_.contains(id)) startLocked(id, pulse->second);
    }
    changed_ = true;
    wake_.notify_all();
}

bool Pulses::any() const {
    std::lock_guard guard(lock_);
    return !seconds_.empty();
}

void Pulses::switchOffDue() {
    std::vector<std::pair<int32_t, double>> ids;
    {
        std::lock_guard guard(lock_);
        const auto now = now_();
        // Collected under lock_, switched after it is released.
        for (const auto& [id, due] : due_)
            if (due.at <= now) ids.emplace_back(id, due.seconds);
    }
    for (const auto& entry : ids) {
        // Named, not bound: clang 15 (the fuzzers' compiler) cannot capture a
        // structured binding in a lambda.
        const int32_t id = entry.first;
        const double seconds = entry.second;
        // Asked under the hardware lock: a relay switched off and on again
        // since the look above has a new time and stays on.
        auto stillDue = [this, id] {
            std::lock_guard guard(lock_);
            auto it = due_.find(id);
            if (it == due_.end() || it->second.at > now_()) return false;
            due_.erase(it);
            return true;
        };
        if (outputs_.switchOff(id, stillDue, pulseCause(seconds))) {
            outputs_.print("[⏱️] Impulszeit abgelaufen: Relais ID " + std::to_string(id) + " nach " +
                           formatJsonNumber(seconds) + " s ausgeschaltet\n");
            outputs_.relaysChanged();
        }
        // A time the relay rules did not take up (a failed drive, a relay
        // already off) is over all the same.
        std::lock_guard guard(lock_);
        // Erased only if still past due, so a time restarted meanwhile survives.
        if (auto it = due_.find(id); it != due_.end() && it->second.at <= now_()) due_.erase(it);
    }
}

std::optional<PulseClock::time_point> Pulses::nextDue() const {
    std::lock_guard guard(lock_);
    std::optional<PulseClock::time_point> next;
    for (const auto& [id, due] : due_)
        if (!next || due.at < *next) next = due.at;
    return next;
}

void Pulses::startTimer() {
    std::lock_guard guard(lock_);  // the startup's call and a reload's may meet
    // A second call keeps the running thread.
    if (timer_.joinable()) return;
    timer_ = std::jthread([this](const std::stop_token& stop) { runTimer(stop); });
}

void Pulses::runTimer(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        // nextDue takes lock_ itself, so it is read before the wait takes the lock.
        const std::optional<PulseClock::time_point> next = nextDue();
        {
            std::unique_lock guard(lock_);
            auto changed = [this] { return changed_; };
            if (next) {
                // Wakes at the due time, on a change or on stop; changed_ is then cleared, so the
                // next pass works out the wait again.
                wake_.wait_until(guard, stop, *next, changed);
            } else {
                wake_.wait(guard, stop, changed);
            }
            changed_ = false;
        }
        // Runs after every wakeup, also after a change with nothing due, which then switches
        // nothing.
        switchOffDue();
    }
}

}  // namespace relaisd
