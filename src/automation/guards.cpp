/*
 * Runs the guards: Guards keeps rules_ and states_ side by side by index, steps each state on
 * every round under lock_, and switches outside lock_ through the GuardOutputs callbacks, then
 * writes the state file and tells listeners. start, onRound and replaceRules hold acting_ for
 * their whole run, so they never interleave, while view needs only lock_. Saved state and reloaded
 * rules are matched to guards by name.
 */
#include "automation/guards.h"

#include <algorithm>
#include <map>

#include "automation/guard_file.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

std::string volts(double value) { return formatJsonNumber(value) + " V"; }

std::string seconds(double value) { return formatJsonNumber(value) + " s"; }

std::string onOff(bool on) { return on ? "ein" : "aus"; }

// "[🛡️] Wächter neu geladen: 1 neu, 1 geändert, 1 entfernt", then the
// relays whose hold ended.
std::string reloadLine(std::size_t added, std::size_t changed, std::size_t removed,
                       const std::vector<GuardRule>& endHolds) {
    // Only nonzero counts appear, e.g. 2 added and 1 removed gives "2 neu, 1 entfernt".
    std::vector<std::string> counts;
    if (added > 0) counts.push_back(std::to_string(added) + " neu");
    if (changed > 0) counts.push_back(std::to_string(changed) + " geändert");
    if (removed > 0) counts.push_back(std::to_string(removed) + " entfernt");
    std::string line = "[🛡️] Wächter neu geladen: ";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) line.append(", ");
        line.append(counts[i]);
    }
    for (std::size_t i = 0; i < endHolds.size(); ++i) {
        // The first ended hold opens its list after a semicolon, the rest follow after commas.
        line.append(i == 0 ? "; nicht geschaltet, wieder frei: " : ", ");
        line.append("Relais ID ").append(std::to_string(endHolds[i].relayId));
    }
    return line.append("\n");
}

}  // namespace

Guards::Guards(std::vector<GuardRule> rules, GuardOutputs outputs, std::function<GuardClock::time_point()> now)
    : outputs_(std::move(outputs)), now_(std::move(now)), rules_(std::move(rules)) {
    const auto start = now_();
    // Every guard starts armed, its silence counted from construction.
    states_.assign(rules_.size(), armedGuard(start));
}

void Guards::start(const std::string& savedFile) {
    std::map<std::string, SavedGuard> saved;
    // Empty content means nothing saved; an unreadable file is reported and ignored, leaving every
    // guard armed.
    if (!savedFile.empty()) {
        auto decoded = decodeGuardFile(savedFile);
        if (decoded) {
            saved = std::move(*decoded);
        } else {
            outputs_.print("[⚠️] Zustandsdatei der Wächter unbrauchbar (" + decoded.error().text +
                           "), alle Wächter beginnen scharf\n");
        }
    }
    std::lock_guard acting(acting_);
    std::vector<std::size_t> stillTripped;
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            auto it = saved.find(rules_[i].name);
            // Saved entries of names no longer configured are dropped; guards without an entry
            // stay armed with zero trips.
            if (it == saved.end()) continue;
            states_[i].trips = it->second.trips;
            states_[i].tripped = it->second.tripped;
            states_[i].restoreTo = it->second.restoreTo;
            if (it->second.tripped) stillTripped.push_back(i);
        }
    }
    // The holds are taken after lock_ is released, since hold switches the relay.
    for (std::size_t i : stillTripped) {
        const GuardRule& rule = rules_[i];
        outputs_.print("[🛡️] Wächter '" + rule.name + "' war beim letzten Lauf ausgelöst: Relais ID " +
                       std::to_string(rule.relayId) + " bleibt " + onOff(rule.holdOn) + ", bis " + rule.channelName +
                       " freigibt\n");
        // No reading yet: the cause carries none.
        outputs_.hold(rule.relayId, rule.holdOn, rule.name,
                      guardCause(rule.name, rule.channelName, std::nullopt, rule.threshold));
    }
    // relaysChanged is told once for all restored holds, and only when there was one.
    if (!stillTripped.empty()) outputs_.relaysChanged();
}

void Guards::onRound(const VoltageReadings& readings) {
    std::lock_guard acting(acting_);
    const auto now = now_();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        GuardEvent event = GuardEvent::None;
        {
            std::lock_guard guard(lock_);
            // lock_ covers only the step, so view can run while act switches.
            event = stepGuard(rules_[i], states_[i], readings[rules_[i].channel], now);
        }
        // The 0 of value_or is reached only by NoReadings, whose line shows no value; Trip and
        // Release come from a valid reading.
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
            // What hold returns becomes restoreTo and is saved with the trip, after the switching
            // and under lock_.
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
                // restoreTo is cleared either way but handed to release only when the rule asks to
                // restore; otherwise the relay is just freed as it is.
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
    // Reached only after a trip or release; NoReadings and None return before it.
    outputs_.relaysChanged();
    outputs_.stateChanged();
}

void Guards::replaceRules(std::vector<GuardRule> next) {
    std::lock_guard acting(acting_);
    // Every new rule starts armed with its silence counted from now; kept states overwrite their
    // slots below.
    std::vector<GuardState> states(next.size(), armedGuard(now_()));
    std::vector<GuardRule> endHolds;  // of tripped guards gone or moved
    std::size_t added = 0;
    std::size_t changed = 0;
    std::size_t removed = 0;
    bool sameList = false;
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            const GuardRule& was = rules_[i];
            auto now =
                std::find_if(next.begin(), next.end(), [&was](const GuardRule& r) { return r.name == was.name; });
            // A guard keeps its state only with the same name, relay and action; thresholds, times
            // and channel may differ.
            const bool sameHold = now != next.end() && now->relayId == was.relayId && now->holdOn == was.holdOn;
            if (now == next.end()) {
                ++removed;
            } else if (!(*now == was)) {
                ++changed;
            }
            if (sameHold) {
                GuardState& kept = states[static_cast<std::size_t>(now - next.begin())];
                kept = states_[i];
                // A value of another channel is not this guard's last one.
                if (now->channel != was.channel) kept.lastValue.reset();
            } else if (states_[i].tripped) {
                endHolds.push_back(was);
            }
        }
        // Names are unique in either list: every name not kept is new.
        added = next.size() - (rules_.size() - removed);
        // Compared before the move; a reorder alone makes the lists differ.
        sameList = next == rules_;
        rules_ = std::move(next);
        states_ = std::move(states);
        // A pure reorder has no count and writes nothing.
        if (added + changed + removed > 0) saveLocked();
    }
    // The hold ends without a switching: the relay stays as it is, free.
    for (const GuardRule& rule : endHolds)
        outputs_.release(rule.relayId, rule.name, std::nullopt,
                         guardCause(rule.name, rule.channelName, std::nullopt, rule.release));
    if (added + changed + removed > 0) outputs_.print(reloadLine(added, changed, removed, endHolds));
    // A reorder still tells listeners, as view's order changes.
    if (!sameList) outputs_.stateChanged();
}

void Guards::saveNow() {
    std::lock_guard guard(lock_);
    saveLocked();
}

void Guards::saveLocked() {
    // Without a save callback (no state directory) nothing is written.
    if (!outputs_.save) return;
    std::map<std::string, SavedGuard> saved;
    // The whole file is rebuilt from every guard's state each time; the caller holds lock_.
    for (std::size_t i = 0; i < rules_.size(); ++i)
        saved[rules_[i].name] = {states_[i].tripped, states_[i].restoreTo, states_[i].trips};
    // A failed write is only printed; the state in memory stays as it is.
    if (Status written = outputs_.save(encodeGuardFile(saved)); !written)
        outputs_.print("[⚠️] Zustand der Wächter nicht gespeichert: " + written.error().text + "\n");
}

std::vector<GuardView> Guards::view() const {
    // Copies under lock_ only, so it can run while a round switches.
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
