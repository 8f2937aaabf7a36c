#include "automation/guards.h"

#include <map>

#include "automation/guard_file.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

std::string volts(double value) { return formatJsonNumber(value) + " V"; }

std::string seconds(double value) { return formatJsonNumber(value) + " s"; }

std::string onOff(bool on) { return on ? "ein" : "aus"; }

}  // namespace

Guards::Guards(std::vector<GuardRule> rules, GuardOutputs outputs, std::function<GuardClock::time_point()> now)
    : rules_(std::move(rules)), outputs_(std::move(outputs)), now_(std::move(now)) {
    const auto start = now_();
    states_.assign(rules_.size(), armedGuard(start));
}

void Guards::start(const std::string& savedFile) {
    std::map<std::string, SavedGuard> saved;
    if (!savedFile.empty()) {
        auto decoded = decodeGuardFile(savedFile);
        if (decoded) {
            saved = std::move(*decoded);
        } else {
            outputs_.print("[⚠️] Zustandsdatei der Wächter unbrauchbar (" + decoded.error().text +
                           "), alle Wächter beginnen scharf\n");
        }
    }
    std::vector<std::size_t> stillTripped;
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            auto it = saved.find(rules_[i].name);
            if (it == saved.end()) continue;
            states_[i].trips = it->second.trips;
            states_[i].tripped = it->second.tripped;
            states_[i].restoreTo = it->second.restoreTo;
            if (it->second.tripped) stillTripped.push_back(i);
        }
    }
    for (std::size_t i : stillTripped) {
        const GuardRule& rule = rules_[i];
        outputs_.print("[🛡️] Wächter '" + rule.name + "' war beim letzten Lauf ausgelöst: Relais ID " +
                       std::to_string(rule.relayId) + " bleibt " + onOff(rule.holdOn) + ", bis " + rule.channelName +
                       " freigibt\n");
        // No reading yet: the cause carries none.
        outputs_.hold(rule.relayId, rule.holdOn, rule.name,
                      guardCause(rule.name, rule.channelName, std::nullopt, rule.threshold));
    }
    if (!stillTripped.empty()) outputs_.relaysChanged();
}

void Guards::onRound(const VoltageReadings& readings) {
    const auto now = now_();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        GuardEvent event = GuardEvent::None;
        {
            std::lock_guard guard(lock_);
            event = stepGuard(rules_[i], states_[i], readings[rules_[i].channel], now);
        }
        if (event != GuardEvent::None) act(i, event, readings[rules_[i].channel].value_or(0));
    }
}

void Guards::act(std::size_t index, GuardEvent event, double value) {
    const GuardRule& rule = rules_[index];
    const std::string relay = "Relais ID " + std::to_string(rule.relayId);
    switch (event) {
        case GuardEvent::NoReadings:
            outputs_.print("[⚠️] Wächter '" + rule.name + "': seit " + seconds(rule.forS) +
                           " kein gültiger Messwert von " + rule.channelName + "\n");
            return;
        case GuardEvent::Trip: {
            outputs_.print("[🛡️] Wächter '" + rule.name + "' ausgelöst: " + rule.channelName + " " +
                           volts(value) + (rule.below ? " unter " : " über ") + volts(rule.threshold) + " seit " +
                           seconds(rule.forS) + ", " + relay + " " + onOff(rule.holdOn) + "\n");
            const std::optional<bool> before = outputs_.hold(
                rule.relayId, rule.holdOn, rule.name, guardCause(rule.name, rule.channelName, value, rule.threshold));
            std::lock_guard guard(lock_);
            states_[index].restoreTo = before;
            saveLocked();
            break;
        }
        case GuardEvent::Release: {
            std::optional<bool> restoreTo;
            {
                std::lock_guard guard(lock_);
                if (rule.restore) restoreTo = states_[index].restoreTo;
                states_[index].restoreTo.reset();
                saveLocked();
            }
            outputs_.print("[🛡️] Wächter '" + rule.name + "' freigegeben: " + rule.channelName + " " +
                           volts(value) + (rule.below ? " über " : " unter ") + volts(rule.release) + " seit " +
                           seconds(rule.releaseForS) + ", " + relay +
                           (restoreTo ? " zurück auf " + onOff(*restoreTo) : std::string(" wieder frei")) + "\n");
            outputs_.release(rule.relayId, rule.name, restoreTo,
                             guardCause(rule.name, rule.channelName, value, rule.release));
            break;
        }
        case GuardEvent::None: return;
    }
    outputs_.relaysChanged();
    outputs_.stateChanged();
}

void Guards::saveLocked() {
    if (!outputs_.save) return;
    std::map<std::string, SavedGuard> saved;
    for (std::size_t i = 0; i < rules_.size(); ++i)
        saved[rules_[i].name] = {states_[i].tripped, states_[i].restoreTo, states_[i].trips};
    if (Status written = outputs_.save(encodeGuardFile(saved)); !written)
        outputs_.print("[⚠️] Zustand der Wächter nicht gespeichert: " + written.error().text + "\n");
}

std::vector<GuardView> Guards::view() const {
    std::lock_guard guard(lock_);
    std::vector<GuardView> out;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const GuardRule& r = rules_[i];
        out.push_back({r.name, r.channelName, r.channel, r.below, r.threshold, r.release, r.relayId, r.holdOn,
                       states_[i].tripped, states_[i].trips, states_[i].lastValue});
    }
    return out;
}

}  // namespace relaisd
