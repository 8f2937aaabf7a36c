// The cause of a switching reaches the watcher with every entry it changed,
// and nothing reaches it for what did not change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "relay_entry.h"
#include "relays/switching.h"

namespace relaisd {
namespace {

// "<id> on|off <cause>" for each change reported with a cause.
struct Changes {
    std::vector<std::string> seen;
    // When set, every main-switch drive returns an error. Only the case about a failed drive sets
    // it.
    bool driveFails = false;

    RelayOutputs outputs() {
        RelayOutputs o;
        o.updateCard = [] { return Status{}; };
        o.driveMainSwitch = [this](Level) -> Status {
            if (driveFails) return makeError("kaputt");
            return {};
        };
        o.print = [](std::string_view) {};
        o.switched = [this](const RelaisConf& r, const SwitchCause* cause) {
            if (cause == nullptr) return;  // a hold began or ended
            // Built as ID, new state, cause kind name, then client, user and guard, each only when
            // present.
            std::string text = std::to_string(r.ID) + (r.State ? " on " : " off ");
            text += switchCauseName(cause->kind);
            if (!cause->client.empty()) text += " " + cause->client;
            if (cause->user) text += " " + *cause->user;
            if (!cause->guard.empty()) text += " " + cause->guard;
            seen.push_back(std::move(text));
        };
        return o;
    }
};

TEST(SwitchCause, EveryChangeCarriesTheCauseOfItsSwitching) {
    struct Case {
        const char* name;
        std::vector<RelaisConf> table;
        std::function<void(const RelayOutputs&)> act;
        std::vector<std::string> seen;
        bool driveFails = false;
    };
    const SwitchCause web = webCause("192.0.2.7", "anna");
    const SwitchCause heat = guardCause("Heiß", "Solar", 15.2, 15);
    // Each case gives a starting table, the calls to make and the records expected from them.
    const std::vector<Case> cases = {
        {"exclusive mode records the relay it turned off with the same cause",
         {relay(1, false), relay(3, true), relay(4, false)},
         [&](const RelayOutputs& o) { toggleRelais(4, o, web); },
         {"4 on web 192.0.2.7 anna", "3 off web 192.0.2.7 anna"}},
        {"a toggle refused by reserve protection records nothing",
         {relay(1, false), relay(9, false, "Reserve")},
         [&](const RelayOutputs& o) { toggleRelais(9, o, web); },
         {}},
        {"a toggle refused by a guard's hold records nothing",
         [] {
             // Relay 3 is on and held on by the guard "Heiß", so a web toggle of 3 must be
             // refused. Relay 4 is not in this table.
             std::vector<RelaisConf> t{relay(1, false), relay(3, true)};
             t[1].HeldBy = {"Heiß"};
             t[1].HeldState = true;
             return t;
         }(),
         [&](const RelayOutputs& o) {
             toggleRelais(3, o, web);
             toggleRelais(4, o, web);  // would turn 3 off by exclusive mode
         },
         {}},
        {"a command for the state already there records nothing",
         {relay(1, true)},
         [](const RelayOutputs& o) { setRelais(1, true, o, mqttCause()); },
         {}},
        {"a hold and a release with restore record the guard",
         {relay(1, false), relay(3, true), relay(4, false)},
         [&](const RelayOutputs& o) {
             // The hold switches 4 on, and exclusive mode turns 3 off under the same guard cause.
             // The release passes false, and the record shows 4 going off with the releasing
             // guard's cause.
             holdRelais(4, true, "Heiß", o, heat);
             releaseRelais(4, "Heiß", false, o, guardCause("Heiß", "Solar", 14, 14.5));
         },
         {"4 on guard Heiß", "3 off guard Heiß", "4 off guard Heiß"}},
        {"a hold on a relay already in the held state records nothing",
         {relay(1, false)},
         [&](const RelayOutputs& o) { holdRelais(1, false, "Heiß", o, heat); },
         {}},
        {"a failed main-switch drive records nothing",
         {relay(1, false)},
         [&](const RelayOutputs& o) {
             // The toggle and the hold both target the main switch, ID 1. The drive fails for
             // each, so neither changes a state and nothing is recorded.
             toggleRelais(1, o, web);
             holdRelais(1, true, "Heiß", o, heat);
         },
         {},
         true},
        {"a pulse's conditional switch-off records the pulse",
         {relay(1, false), relay(4, true)},
         [](const RelayOutputs& o) {
             // The condition answers yes, so 4 goes off. The record shows only the kind "pulse",
             // with no client, user or guard.
             setRelaisIf(
                 4, false, [] { return true; }, o, pulseCause(2));
         },
         {"4 off pulse"}},
    };
    for (const Case& c : cases) {
        // The global table is replaced per case, and a fresh Changes object starts each case with
        // nothing seen.
        config.Relais = c.table;
        Changes changes;
        changes.driveFails = c.driveFails;
        c.act(changes.outputs());
        EXPECT_EQ(changes.seen, c.seen) << c.name;
    }
    config.Relais.clear();
}

TEST(SwitchCause, NamesReadBack) {
    // Every kind from 0 up to switchCauseKinds must map to a name that reads back to the same
    // kind. The checks below show the lookup is case-sensitive and that an empty name yields
    // nothing.
    for (int i = 0; i < switchCauseKinds; ++i) {
        const auto kind = static_cast<SwitchCauseKind>(i);
        EXPECT_EQ(switchCauseKindNamed(switchCauseName(kind)), kind);
    }
    EXPECT_EQ(switchCauseName(SwitchCauseKind::Schedule), "schedule");
    EXPECT_EQ(switchCauseKindNamed("Web"), std::nullopt);
    EXPECT_EQ(switchCauseKindNamed(""), std::nullopt);
}

}  // namespace
}  // namespace relaisd
