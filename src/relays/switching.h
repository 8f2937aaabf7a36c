// Relay switching rules and the relay snapshot for the web interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/result.h"
#include "hw/gpio.h"
#include "relays/main_switch.h"
#include "relays/relais_data.h"
#include "relays/switch_cause.h"
#include "usb/relay_card.h"

namespace relaisd {

using SwitchWatcher = std::function<void(const RelaisConf& entry, const SwitchCause* changedBy)>;

// What a toggle drives and where it reports. The real outputs by default;
// tests put recorders in their place.
struct RelayOutputs {
    std::function<Status()> updateCard = updateUsbRelaysStrict;
    std::function<Status(Level)> driveMainSwitch = relaisd::driveMainSwitch;
    std::function<void(std::string_view)> print = printOut;
    // After every change of an entry's State, and after a hold begins or
    // ends, with `mutex` held: the first entry of the ID (its State, its
    // holders) and, when its State changed, the cause of the switching;
    // nothing when only a hold began or ended. Must not take `mutex`.
    SwitchWatcher switched = [](const RelaisConf&, const SwitchCause*) {};
};

// The `switched` of the real outputs; set once at startup, before anything
// switches through them.
void watchSwitching(SwitchWatcher watcher);

// True when the name, lower-cased character by character, contains "reserve".
bool isReserveProtected(std::string_view name);

// One toggle of config.Relais with `mutex` held throughout, card update
// included: the first entry with `id` is inverted unless protected; a relay
// switched on turns every other relay with an ID of 2 or more off; ID 1
// drives the main switch (its State follows the pin: a failed drive leaves
// it as it was), every other ID sends the table to the card.
// `cause` goes to `switched` with every entry it changes (exclusive mode's
// too); tests that do not look at it leave it a web toggle.
void toggleRelais(int32_t id, const RelayOutputs& outputs, const SwitchCause& cause = {});

// Switches the first entry with `id` to `on` by the same rules, in the same
// locked step as the look at its State: nothing happens (and nothing is
// printed) when it already is in that state.
void setRelais(int32_t id, bool on, const RelayOutputs& outputs, const SwitchCause& cause = {});

// setRelais, but only when `stillWanted`, asked under `mutex`, says so.
// True when the entry went to `on`.
bool setRelaisIf(int32_t id, bool on, const std::function<bool()>& stillWanted, const RelayOutputs& outputs,
                 const SwitchCause& cause = {});

// Switches the first entry with `id` to `on` by the toggle rules and holds it
// there for `holder` (a guard's name): until releaseRelais, no switching
// moves it out of that state, and no relay switched on turns it off by
// exclusive mode. Returns the state it had before; nothing without an entry.
std::optional<bool> holdRelais(int32_t id, bool on, const std::string& holder, const RelayOutputs& outputs,
                               const SwitchCause& cause = {});

// Ends the hold of `holder` on `id`; with `restoreTo`, then switches it to
// that state by the same rules (another guard's hold still counts).
void releaseRelais(int32_t id, const std::string& holder, std::optional<bool> restoreTo, const RelayOutputs& outputs,
                   const SwitchCause& cause = {});

// toggleRelais with the real outputs (the web interface's toggle slot).
void toggleRelaisCallback(int32_t id, const SwitchCause& cause);
// setRelais with the real outputs (MQTT commands, schedules).
void setRelaisCallback(int32_t id, bool on, const SwitchCause& cause);
// holdRelais and releaseRelais with the real outputs (the guards).
std::optional<bool> holdRelaisCallback(int32_t id, bool on, const std::string& holder, const SwitchCause& cause);
void releaseRelaisCallback(int32_t id, const std::string& holder, std::optional<bool> restoreTo,
                           const SwitchCause& cause);
// setRelaisIf with the real outputs (the pulses).
bool setRelaisIfCallback(int32_t id, bool on, const std::function<bool()>& stillWanted, const SwitchCause& cause);

// A copy of ID, Name and State of every entry, taken under `mutex`.
std::vector<RelaisData> getRelaisStateCallback();

// The same copy when `mutex` is free at once; nothing while another holder
// (a voltage read, a toggle, the stop path) has it.
std::optional<std::vector<RelaisData>> tryGetRelaisStateCallback();

}  // namespace relaisd
