/*
 * Applies the relay switching rules to the shared table config.Relais under the global mutex.
 * Every public entry point takes the lock, finds the first entry with the ID and runs
 * toggleLocked. toggleLocked checks reserve protection and guard holds, then either drives the
 * main-switch pin or flips the State, enforces exclusive mode and updates the card. Each change is
 * reported through RelayOutputs::switched while the lock is still held. The Callback functions
 * bind these rules to the real outputs, whose switched forwards to the watcher set by
 * watchSwitching.
 */
#include "relays/switching.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/lifecycle.h"
#include "text/lower_case.h"

namespace relaisd {

// The whole name is lower-cased first, so "Reserve-Pumpe" and "RESERVE" are both protected.
bool isReserveProtected(std::string_view name) { return toLowerUtf8(name).find("reserve") != std::string::npos; }

namespace {

// The watcher behind the real outputs' `switched`.
SwitchWatcher switchWatcher = [](const RelaisConf&, const SwitchCause*) {};

// The real outputs; their `switched` reaches the watcher set at startup.
const RelayOutputs& realOutputs() {
    // Built once on first use; its switched reads switchWatcher on every call, so a watcher set
    // later with watchSwitching still takes effect.
    static const RelayOutputs real = [] {
        RelayOutputs outputs;
        outputs.switched = [](const RelaisConf& entry, const SwitchCause* changedBy) {
            switchWatcher(entry, changedBy);
        };
        return outputs;
    }();
    return real;
}

// The first entry with the ID; later duplicates are never touched.
RelaisConf* findEntry(int32_t id) {
    for (RelaisConf& r : config.Relais)
        if (r.ID == id) return &r;
    return nullptr;
}

// The guard that holds the entry in a state other than `wanted`, if any.
const std::string* holderAgainst(const RelaisConf& entry, bool wanted) {
    // All holders of an entry share one HeldState, so the first holder stands for all; an entry
    // that is unheld or held in the wanted state gives nothing.
    if (entry.HeldBy.empty() || entry.HeldState == wanted) return nullptr;
    return &entry.HeldBy.front();
}

// The toggle rules on one entry, `mutex` held by the caller.
void toggleLocked(RelaisConf* entry, int32_t id, const RelayOutputs& outputs, const SwitchCause& cause) {
    if (isReserveProtected(entry->Name)) {
        outputs.print("[⚠️] Schalten blockiert: '" + entry->Name + "' (ID " + std::to_string(id) +
                      ") ist als Reserve geschützt!\n");
        return;
    }

    // The checks run in order: reserve, the entry's own hold, then other relays' holds; each
    // prints its reason and returns before anything changes.
    const bool wanted = !entry->State;
    if (const std::string* guard = holderAgainst(*entry, wanted)) {
        outputs.print("[⚠️] Schalten blockiert: '" + entry->Name + "' (ID " + std::to_string(id) +
                      ") wird vom Wächter '" + *guard + "' gehalten!\n");
        return;
    }
    if (id != 1 && wanted) {
        // Exclusive mode would switch a relay off that a guard holds on: the
        // guard wins, and nothing is switched.
        for (const RelaisConf& r : config.Relais) {
            // The main switch and IDs below 1 are never turned off by exclusive mode, so their
            // holds do not block here.
            if (r.ID < 2 || r.ID == id) continue;
            if (const std::string* guard = holderAgainst(r, false)) {
                outputs.print("[⚠️] Schalten blockiert: Relais ID " + std::to_string(id) + " würde '" + r.Name +
                              "' (ID " + std::to_string(r.ID) + ") abschalten, das der Wächter '" + *guard +
                              "' eingeschaltet hält!\n");
                return;
            }
        }
    }

    if (id == 1) {
        // The flag records the pin: only a drive that worked changes it.
        Status driven = outputs.driveMainSwitch(entry->State ? Level::Low : Level::High);
        // A failed drive only prints: no switched call is made and, for ID 1, the card is never
        // updated.
        if (driven) {
            entry->State = !entry->State;
            outputs.switched(*entry, &cause);
        } else {
            outputs.print("[❌] Fehler beim Schalten des Hauptschalters: " + driven.error().text + "\n");
        }
        return;
    }

    // For card relays the State is flipped before the card is told; if updateCard then fails, the
    // States stay as set and only a message is printed.
    entry->State = !entry->State;
    outputs.switched(*entry, &cause);

    if (entry->State) {
        // Exclusive mode: at most one card relay on. The main switch, IDs below
        // 1 and further entries sharing `id` stay as they are.
        for (RelaisConf& r : config.Relais) {
            // Relays already off are skipped, so switched reports only real changes, each with the
            // cause of the relay that was switched on.
            if (r.ID < 2 || r.ID == id || !r.State) continue;
            r.State = false;
            outputs.switched(r, &cause);
        }
        outputs.print("[🔄] Exklusiv-Modus: Relais ID " + std::to_string(id) +
                      " aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n");
    }

    // The whole table goes to the card after every card-relay toggle, whether it switched on or
    // off.
    if (Status sent = outputs.updateCard(); !sent) {
        outputs.print("[❌] Fehler beim Schalten der USB-Relais: " + sent.error().text + "\n");
    }
}

}  // namespace

void toggleRelais(int32_t id, const RelayOutputs& outputs, const SwitchCause& cause) {
    std::lock_guard lock(mutex);
    if (RelaisConf* entry = findEntry(id)) toggleLocked(entry, id, outputs, cause);
}

bool setRelaisIf(int32_t id, bool on, const std::function<bool()>& stillWanted, const RelayOutputs& outputs,
                 const SwitchCause& cause) {
    std::lock_guard lock(mutex);
    RelaisConf* entry = findEntry(id);
    // stillWanted is asked only after the entry is found and not yet in the wanted state, under
    // the lock, so it judges the same table the switch acts on.
    if (!entry || entry->State == on || !stillWanted()) return false;
    toggleLocked(entry, id, outputs, cause);
    // Also false when toggleLocked refused or the main-switch drive failed, since the State then
    // stays as it was.
    return entry->State == on;
}

void setRelais(int32_t id, bool on, const RelayOutputs& outputs, const SwitchCause& cause) {
    setRelaisIf(
        id, on, [] { return true; }, outputs, cause);
}

std::optional<bool> holdRelais(int32_t id, bool on, const std::string& holder, const RelayOutputs& outputs,
                               const SwitchCause& cause) {
    std::lock_guard lock(mutex);
    RelaisConf* entry = findEntry(id);
    if (!entry) return std::nullopt;
    const bool before = entry->State;
    // A holder is listed once however often it holds; a new hold sets HeldState for every holder
    // of the entry.
    if (std::find(entry->HeldBy.begin(), entry->HeldBy.end(), holder) == entry->HeldBy.end())
        entry->HeldBy.push_back(holder);
    entry->HeldState = on;
    // The hold is registered before the toggle, so the entry's own hold check passes; reserve
    // protection or another relay held on can still block it. The returned earlier state is what a
    // guard can restore later.
    if (entry->State != on) toggleLocked(entry, id, outputs, cause);
    // Always reported, with no cause, so the watcher sees the changed holders even when the State
    // did not move.
    outputs.switched(*entry, nullptr);
    return before;
}

void releaseRelais(int32_t id, const std::string& holder, std::optional<bool> restoreTo, const RelayOutputs& outputs,
                   const SwitchCause& cause) {
    std::lock_guard lock(mutex);
    RelaisConf* entry = findEntry(id);
    if (!entry) return;
    // HeldState is left as it was; while other holders remain listed, it still blocks the restore
    // below when it differs from restoreTo.
    std::erase(entry->HeldBy, holder);
    if (restoreTo && entry->State != *restoreTo) toggleLocked(entry, id, outputs, cause);
    outputs.switched(*entry, nullptr);
}

void watchSwitching(SwitchWatcher watcher) { switchWatcher = std::move(watcher); }

void toggleRelaisCallback(int32_t id, const SwitchCause& cause) { toggleRelais(id, realOutputs(), cause); }

void setRelaisCallback(int32_t id, bool on, const SwitchCause& cause) { setRelais(id, on, realOutputs(), cause); }

bool setRelaisIfCallback(int32_t id, bool on, const std::function<bool()>& stillWanted, const SwitchCause& cause) {
    return setRelaisIf(id, on, stillWanted, realOutputs(), cause);
}

std::optional<bool> holdRelaisCallback(int32_t id, bool on, const std::string& holder, const SwitchCause& cause) {
    return holdRelais(id, on, holder, realOutputs(), cause);
}

void releaseRelaisCallback(int32_t id, const std::string& holder, std::optional<bool> restoreTo,
                           const SwitchCause& cause) {
    releaseRelais(id, holder, restoreTo, realOutputs(), cause);
}

namespace {

std::vector<RelaisData> snapshotLocked() {
    std::vector<RelaisData> out;
    out.reserve(config.Relais.size());
    for (const RelaisConf& r : config.Relais) out.push_back({r.ID, r.Name, r.State});
    return out;
}

}  // namespace

std::vector<RelaisData> getRelaisStateCallback() {
    std::lock_guard lock(mutex);
    return snapshotLocked();
}

std::optional<std::vector<RelaisData>> tryGetRelaisStateCallback() {
    // Returns at once instead of waiting, so the caller never blocks while another holder has the
    // lock.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return snapshotLocked();
}

}  // namespace relaisd
