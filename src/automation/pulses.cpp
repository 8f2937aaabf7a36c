#include "automation/pulses.h"

#include <string>
#include <vector>

#include "text/json_write.h"

namespace relaisd {

Pulses::Pulses(std::map<int32_t, double> seconds, PulseOutputs outputs, std::function<PulseClock::time_point()> now)
    : seconds_(std::move(seconds)), outputs_(std::move(outputs)), now_(std::move(now)) {}

void Pulses::switched(int32_t id, bool on, bool held) {
    auto pulse = seconds_.find(id);
    if (pulse == seconds_.end()) return;
    std::lock_guard guard(lock_);
    if (on && !held) {
        due_[id] =
            now_() + std::chrono::duration_cast<PulseClock::duration>(std::chrono::duration<double>(pulse->second));
    } else {
        due_.erase(id);
    }
    changed_ = true;
    wake_.notify_all();
}

void Pulses::switchOffDue() {
    std::vector<int32_t> ids;
    {
        std::lock_guard guard(lock_);
        const auto now = now_();
        for (const auto& [id, at] : due_)
            if (at <= now) ids.push_back(id);
    }
    for (int32_t id : ids) {
        // Asked under the hardware lock: a relay switched off and on again
        // since the look above has a new time and stays on.
        auto stillDue = [this, id] {
            std::lock_guard guard(lock_);
            auto it = due_.find(id);
            if (it == due_.end() || it->second > now_()) return false;
            due_.erase(it);
            return true;
        };
        if (outputs_.switchOff(id, stillDue, pulseCause(seconds_.at(id)))) {
            outputs_.print("[⏱️] Impulszeit abgelaufen: Relais ID " + std::to_string(id) + " nach " +
                           formatJsonNumber(seconds_.at(id)) + " s ausgeschaltet\n");
            outputs_.relaysChanged();
        }
        // A time the relay rules did not take up (a failed drive, a relay
        // already off) is over all the same.
        std::lock_guard guard(lock_);
        if (auto it = due_.find(id); it != due_.end() && it->second <= now_()) due_.erase(it);
    }
}

std::optional<PulseClock::time_point> Pulses::nextDue() const {
    std::lock_guard guard(lock_);
    std::optional<PulseClock::time_point> next;
    for (const auto& [id, at] : due_)
        if (!next || at < *next) next = at;
    return next;
}

void Pulses::startTimer() {
    timer_ = std::jthread([this](const std::stop_token& stop) { runTimer(stop); });
}

void Pulses::runTimer(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const std::optional<PulseClock::time_point> next = nextDue();
        {
            std::unique_lock guard(lock_);
            auto changed = [this] { return changed_; };
            if (next) {
                wake_.wait_until(guard, stop, *next, changed);
            } else {
                wake_.wait(guard, stop, changed);
            }
            changed_ = false;
        }
        switchOffDue();
    }
}

}  // namespace relaisd
