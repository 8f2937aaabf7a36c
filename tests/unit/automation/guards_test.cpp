// The guards at work over recording outputs and a clock of our own: what
// they switch, print and save, and what a restart brings back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/guard_file.h"
#include "automation/guards.h"

namespace relaisd {
namespace {

GuardRule lowBattery(bool restore) {
    GuardRule r;
    r.name = "Tiefentladung";
    r.channel = 0;
    r.channelName = "Batterie";
    r.threshold = 11.8;
    r.forS = 30;
    r.release = 12.6;
    r.releaseForS = 60;
    r.relayId = 1;
    r.restore = restore;
    return r;
}

struct Fixture {
    GuardClock::time_point now{};
    bool relayOn = true;
    std::vector<std::string> calls;   // hold/release as they came
    std::vector<SwitchCause> causes;  // their causes, in the same order
    std::vector<std::string> lines;
    std::optional<std::string> file;
    int changes = 0;
    int stateChanges = 0;

    GuardOutputs outputs(bool withFile = true) {
        GuardOutputs o;
        o.hold = [this](int32_t id, bool on, const std::string& holder,
                        const SwitchCause& cause) -> std::optional<bool> {
            calls.push_back("hold " + std::to_string(id) + (on ? " on " : " off ") + holder);
            causes.push_back(cause);
            const bool before = relayOn;
            relayOn = on;
            return before;
        };
        o.release = [this](int32_t id, const std::string& holder, std::optional<bool> restoreTo,
                           const SwitchCause& cause) {
            calls.push_back("release " + std::to_string(id) + " " + holder +
                            (restoreTo ? (*restoreTo ? " to on" : " to off") : ""));
            causes.push_back(cause);
            if (restoreTo) relayOn = *restoreTo;
        };
        o.relaysChanged = [this] { ++changes; };
        o.stateChanged = [this] { ++stateChanges; };
        o.print = [this](std::string_view line) { lines.emplace_back(line); };
        if (withFile) {
            o.save = [this](std::string_view bytes) -> Status {
                file = std::string(bytes);
                return {};
            };
        }
        return o;
    }

    void round(Guards& guards, double atS, std::optional<double> volts) {
        now = GuardClock::time_point{} + std::chrono::seconds(static_cast<int>(atS));
        guards.onRound({volts, 13.0, std::nullopt, std::nullopt, std::nullopt});
    }
};

TEST(Guards, TripHoldsAndReleaseRestores) {
    Fixture f;
    Guards guards({lowBattery(true)}, f.outputs(), [&f] { return f.now; });
    guards.start("");
    f.round(guards, 0, 11.5);
    f.round(guards, 30, 11.4);
    EXPECT_FALSE(f.relayOn);
    EXPECT_TRUE(guards.view()[0].tripped);
    f.round(guards, 40, 12.7);
    f.round(guards, 100, 12.8);
    EXPECT_TRUE(f.relayOn);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"hold 1 off Tiefentladung", "release 1 Tiefentladung to on"}));
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "[🛡️] Wächter 'Tiefentladung' ausgelöst: Batterie 11.4 V unter 11.8 V seit 30 s, "
                           "Relais ID 1 aus\n",
                           "[🛡️] Wächter 'Tiefentladung' freigegeben: Batterie 12.8 V über 12.6 V seit 60 s, "
                           "Relais ID 1 zurück auf ein\n"}));
    EXPECT_EQ(f.changes, 2);
    EXPECT_EQ(f.stateChanges, 2);
    // The causes carry the reading that decided and the threshold it passed.
    EXPECT_EQ(f.causes, (std::vector<SwitchCause>{guardCause("Tiefentladung", "Batterie", 11.4, 11.8),
                                                  guardCause("Tiefentladung", "Batterie", 12.8, 12.6)}));
    const GuardView v = guards.view()[0];
    EXPECT_FALSE(v.tripped);
    EXPECT_EQ(v.trips, 1u);
    EXPECT_EQ(v.value, 12.8);
    EXPECT_EQ(v.channelIndex, 0u);
    EXPECT_EQ(v.relayId, 1);
    EXPECT_FALSE(v.holdOn);
}

TEST(Guards, WithoutRestoreOnlyLetsGo) {
    Fixture f;
    Guards guards({lowBattery(false)}, f.outputs(), [&f] { return f.now; });
    guards.start("");
    f.round(guards, 0, 11.5);
    f.round(guards, 30, 11.5);
    f.round(guards, 40, 13);
    f.round(guards, 100, 13);
    EXPECT_FALSE(f.relayOn);
    EXPECT_EQ(f.calls.back(), "release 1 Tiefentladung");
    EXPECT_EQ(
        f.lines.back(),
        "[🛡️] Wächter 'Tiefentladung' freigegeben: Batterie 13 V über 12.6 V seit 60 s, Relais ID 1 wieder "
        "frei\n");
}

TEST(Guards, TrippedStateOutlivesARestart) {
    Fixture first;
    {
        Guards guards({lowBattery(true)}, first.outputs(), [&first] { return first.now; });
        guards.start("");
        first.round(guards, 0, 11.0);
        first.round(guards, 30, 11.0);
    }
    ASSERT_TRUE(first.file);
    EXPECT_EQ(*first.file, R"({"guards":[{"name":"Tiefentladung","tripped":true,"restore_to":true,"trips":1}]})"
                           "\n");

    // After the restart every relay is off; the guard holds it again and
    // still restores the state from before the trip.
    Fixture second;
    second.relayOn = false;
    Guards guards({lowBattery(true)}, second.outputs(), [&second] { return second.now; });
    guards.start(*first.file);
    EXPECT_EQ(
        second.lines.at(0),
        "[🛡️] Wächter 'Tiefentladung' war beim letzten Lauf ausgelöst: Relais ID 1 bleibt aus, bis Batterie "
        "freigibt\n");
    EXPECT_TRUE(guards.view()[0].tripped);
    EXPECT_EQ(second.causes.at(0), guardCause("Tiefentladung", "Batterie", std::nullopt, 11.8)) << "no reading yet";
    second.round(guards, 0, 13);
    second.round(guards, 60, 13);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"hold 1 off Tiefentladung", "release 1 Tiefentladung to on"}));
    EXPECT_TRUE(second.relayOn);
    EXPECT_EQ(guards.view()[0].trips, 1u);
}

TEST(Guards, DamagedOrForeignStateFileStartsArmed) {
    for (const char* content : {"kaputt", R"({"guards":[{"name":"Tiefentladung"}]})", "[]",
                                R"({"guards":[{"name":"Anderer","tripped":true,"restore_to":null,"trips":3}]})"}) {
        Fixture f;
        Guards guards({lowBattery(true)}, f.outputs(), [&f] { return f.now; });
        guards.start(content);
        EXPECT_FALSE(guards.view()[0].tripped) << content;
        EXPECT_TRUE(f.calls.empty()) << content;
    }
}

TEST(Guards, SaysOnceWhenNoValidReadingCame) {
    Fixture f;
    Guards guards({lowBattery(true)}, f.outputs(false), [&f] { return f.now; });
    guards.start("");
    for (int s = 0; s <= 60; s += 10) f.round(guards, s, std::nullopt);
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "[⚠️] Wächter 'Tiefentladung': seit 30 s kein gültiger Messwert von Batterie\n"}));
    EXPECT_TRUE(f.calls.empty());
}

TEST(GuardFile, RoundTrip) {
    std::map<std::string, SavedGuard> saved{{"a \"b\"", {true, std::nullopt, 7}}, {"c", {false, false, 0}}};
    auto back = decodeGuardFile(encodeGuardFile(saved));
    ASSERT_TRUE(back.ok()) << back.error().text;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_TRUE(back->at("a \"b\"").tripped);
    EXPECT_FALSE(back->at("a \"b\"").restoreTo.has_value());
    EXPECT_EQ(back->at("a \"b\"").trips, 7u);
    EXPECT_EQ(back->at("c").restoreTo, std::optional<bool>(false));
}

}  // namespace
}  // namespace relaisd
