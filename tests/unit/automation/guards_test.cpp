// The guards at work over recording outputs and a clock of our own: what
// they switch, print and save, and what a restart brings back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/guard_file.h"
#include "automation/guards.h"

namespace relaisd {
namespace {

// Below 11.8 V on channel 0 for 30 s trips, holding relay 1 off. Above 12.6 V for 60 s releases,
// putting the relay back only when restore is set.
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

// Records what the guards do through their outputs. It keeps one simulated relay and a clock that
// the test sets by hand.
struct Fixture {
    GuardClock::time_point now{};
    bool relayOn = true;
    std::vector<std::string> calls;   // hold/release as they came
    std::vector<SwitchCause> causes;  // their causes, in the same order
    std::vector<std::string> lines;
    std::optional<std::string> file;
    int changes = 0;
    int stateChanges = 0;

    // The fake hold returns the relay's state before switching, which the guards keep as the state
    // to restore. The fake release applies restoreTo when one is given. Passing false leaves save
    // unset, so nothing is written.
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

    // Sets the clock to whole seconds, then feeds one round of five readings. Channel 0 gets the
    // given value, channel 1 gets 13.0, and the rest are missing.
    void round(Guards& guards, double atS, std::optional<double> volts) {
        now = GuardClock::time_point{} + std::chrono::seconds(static_cast<int>(atS));
        guards.onRound({volts, 13.0, std::nullopt, std::nullopt, std::nullopt});
    }
};

// Below since 0 s, the guard trips at 30 s. It releases at 100 s, 60 s after the first reading
// above 12.6 at 40 s, and puts the relay back on. That is the state the hold returned.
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
    // Both relaysChanged and stateChanged fire once for the trip and once for the release.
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

// Without restore, the release only frees the relay, which stays off, and the line says "wieder
// frei".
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

// The file written on the trip holds the state to restore, true from the hold's return value, and
// the trip count.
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
    // Every relay is off after the restart. Start alone, before any round, holds the relay again,
    // with a cause that has no reading yet. A release after 60 s above 12.6 still restores "on",
    // and the restart does not count another trip.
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

// Text that is not JSON, an entry with missing fields, a wrong top level, and a file naming only
// another guard all leave the guard armed, with nothing switched.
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

// Rounds every 10 s from 0 s to 60 s without a valid value print one warning, at 30 s, and switch
// nothing.
TEST(Guards, SaysOnceWhenNoValidReadingCame) {
    Fixture f;
    Guards guards({lowBattery(true)}, f.outputs(false), [&f] { return f.now; });
    guards.start("");
    for (int s = 0; s <= 60; s += 10) f.round(guards, s, std::nullopt);
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "[⚠️] Wächter 'Tiefentladung': seit 30 s kein gültiger Messwert von Batterie\n"}));
    EXPECT_TRUE(f.calls.empty());
}

// A reload's new rules, with "Tiefentladung" tripped (its relay 1 held off
// since 30 s, restore to on) and "Heiß" armed on relay 2.
TEST(Guards, AReloadKeepsTheStateOfGuardsThatHoldTheSameRelayTheSameWay) {
    // Above 60 on channel 1 and relay 2, released below 50. The fixture always feeds channel 1
    // with 13.0, so this guard stays armed.
    GuardRule hot = lowBattery(false);
    hot.name = "Heiß";
    hot.channel = 1;
    hot.channelName = "Temperatur";
    hot.below = false;
    hot.threshold = 60;
    hot.release = 50;
    hot.relayId = 2;
    struct Case {
        const char* name;
        std::function<void(std::vector<GuardRule>&)> change;
        std::vector<std::string> calls;  // after the trip's hold
        std::vector<bool> tripped;       // by the new list's order
        std::string line;                // nothing when nothing changed
        std::string file;
    };
    // Entries in the file are in name order, not rule order: "Heiß" comes before "Tiefentladung"
    // here, and "Frost" before "Heiß" below.
    const std::string keptFile = R"({"guards":[{"name":"Heiß","tripped":false,"restore_to":null,"trips":0},)"
                                 R"({"name":"Tiefentladung","tripped":true,"restore_to":true,"trips":1}]})"
                                 "\n";
    // Starts afresh: its trips were on another relay or action.
    const std::string endedFile = R"({"guards":[{"name":"Heiß","tripped":false,"restore_to":null,"trips":0},)"
                                  R"({"name":"Tiefentladung","tripped":false,"restore_to":null,"trips":0}]})"
                                  "\n";
    // The same list prints, saves and signals nothing. Changing thresholds, times, channel or
    // restore keeps the trip, because the relay and action are the same. A changed relay or
    // action, or a removed guard, ends the old hold without switching. Such a guard starts armed
    // with 0 trips.
    const Case cases[] = {
        {"the same list", [](std::vector<GuardRule>&) {}, {}, {true, false}, "", ""},
        {"thresholds, times and channel changed",
         [](std::vector<GuardRule>& r) {
             r[0].threshold = 11.5;
             r[0].release = 12.2;
             r[0].releaseForS = 10;
             r[0].channel = 2;
             r[0].channelName = "Solar";
             r[0].restore = false;
         },
         {},
         {true, false},
         "[🛡️] Wächter neu geladen: 1 geändert\n",
         keptFile},
        {"the relay changed: the hold ends, the guard starts armed",
         [](std::vector<GuardRule>& r) { r[0].relayId = 3; },
         {"release 1 Tiefentladung"},
         {false, false},
         "[🛡️] Wächter neu geladen: 1 geändert; nicht geschaltet, wieder frei: Relais ID 1\n",
         endedFile},
        {"the action changed",
         [](std::vector<GuardRule>& r) { r[0].holdOn = true; },
         {"release 1 Tiefentladung"},
         {false, false},
         "[🛡️] Wächter neu geladen: 1 geändert; nicht geschaltet, wieder frei: Relais ID 1\n",
         endedFile},
        {"removed, one new in the order's first place",
         [&hot](std::vector<GuardRule>& r) {
             GuardRule cold = hot;
             cold.name = "Frost";
             cold.relayId = 1;
             r = {cold, r[1]};
         },
         {"release 1 Tiefentladung"},
         {false, false},
         "[🛡️] Wächter neu geladen: 1 neu, 1 entfernt; nicht geschaltet, wieder frei: Relais ID 1\n",
         R"({"guards":[{"name":"Frost","tripped":false,"restore_to":null,"trips":0},)"
         R"({"name":"Heiß","tripped":false,"restore_to":null,"trips":0}]})"
         "\n"},
        {"all removed",
         [](std::vector<GuardRule>& r) { r.clear(); },
         {"release 1 Tiefentladung"},
         {},
         "[🛡️] Wächter neu geladen: 2 entfernt; nicht geschaltet, wieder frei: Relais ID 1\n",
         "{\"guards\":[]}\n"},
    };
    // Each case first trips "Tiefentladung" and clears the records, so only the reload's own
    // effects are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Guards guards({lowBattery(true), hot}, f.outputs(), [&f] { return f.now; });
        guards.start("");
        f.round(guards, 0, 11.5);
        f.round(guards, 30, 11.4);
        ASSERT_FALSE(f.relayOn);
        f.calls.clear();
        f.lines.clear();
        f.file.reset();
        const int stateChanges = f.stateChanges;
        std::vector<GuardRule> next = {lowBattery(true), hot};
        c.change(next);
        guards.replaceRules(next);
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_FALSE(f.relayOn) << "a reload never switches";
        std::vector<bool> tripped;
        for (const GuardView& v : guards.view()) tripped.push_back(v.tripped);
        EXPECT_EQ(tripped, c.tripped);
        EXPECT_EQ(f.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(f.file.value_or(""), c.file);
        // stateChanged fires once exactly when the reload prints its line.
        EXPECT_EQ(f.stateChanges - stateChanges, c.line.empty() ? 0 : 1);
    }
}

// The trip timer started at 0 s survives the reload, so the trip still comes at 30 s. The release
// uses the new 12.2 V and 10 s: 12.4 V from 31 s has lasted 9 s at 40 s and 10 s at 41 s.
TEST(Guards, AfterAReloadTheNewValuesDecideAndARunningTimerGoesOn) {
    Fixture f;
    Guards guards({lowBattery(true)}, f.outputs(), [&f] { return f.now; });
    guards.start("");
    f.round(guards, 0, 11.5);  // below 11.8 since 0 s
    GuardRule next = lowBattery(true);
    next.release = 12.2;
    next.releaseForS = 10;
    guards.replaceRules({next});
    f.round(guards, 30, 11.5);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"hold 1 off Tiefentladung"})) << "the timer from 0 s went on";

    // 12.4 releases by the new value, after the new time, by the readings.
    f.round(guards, 31, 12.4);
    f.round(guards, 40, 12.4);
    EXPECT_EQ(f.calls.size(), 1u);
    f.round(guards, 41, 12.4);
    EXPECT_EQ(f.calls.back(), "release 1 Tiefentladung to on");
    EXPECT_TRUE(f.relayOn);
    EXPECT_EQ(
        f.lines.back(),
        "[🛡️] Wächter 'Tiefentladung' freigegeben: Batterie 12.4 V über 12.2 V seit 10 s, Relais ID 1 zurück "
        "auf ein\n");
}

// Rounds, reloads and views from three threads: a reload never leaves a
// hold behind whose guard it removed or moved, whatever a round was doing.
TEST(GuardsConcurrency, RoundsAndReloadsLeaveNoHoldBehind) {
    // Holders per relay, guarded by its own lock because holds and releases come from the rounds
    // thread and from reloads.
    std::mutex heldLock;
    std::map<int32_t, std::set<std::string>> held;  // relay -> holders
    GuardOutputs outputs;
    outputs.hold = [&](int32_t id, bool, const std::string& holder, const SwitchCause&) -> std::optional<bool> {
        std::this_thread::yield();  // a real hold writes to the card meanwhile
        std::lock_guard hold(heldLock);
        held[id].insert(holder);
        return true;
    };
    outputs.release = [&](int32_t id, const std::string& holder, std::optional<bool>, const SwitchCause&) {
        std::lock_guard hold(heldLock);
        held[id].erase(holder);
    };
    outputs.print = [](std::string_view) {};
    std::atomic<int64_t> ticks{0};
    // Every clock read moves one second on. With zero times, rounds alternating 11 V and 13 V trip
    // and release over and over.
    auto now = [&ticks] { return GuardClock::time_point{} + std::chrono::seconds(ticks++); };
    GuardRule quick = lowBattery(false);
    quick.forS = 0;
    quick.releaseForS = 0;
    Guards guards({quick}, outputs, now);
    guards.start("");

    std::atomic<bool> done{false};
    std::thread rounds([&] {
        for (int i = 0; !done; ++i) guards.onRound({i % 2 == 0 ? 11.0 : 13.0, 0.0, 0.0, 0.0, 0.0});
    });
    std::thread viewer([&] {
        while (!done) (void)guards.view();
    });
    // Each name once on relay 1, then moved to relay 2, then gone for good:
    // a hold left behind stays in `held`.
    for (int i = 0; i < 4000; ++i) {
        GuardRule next = quick;
        next.name = "G" + std::to_string(i / 2);
        next.relayId = 1 + i % 2;
        guards.replaceRules({next});
    }
    done = true;
    rounds.join();
    viewer.join();
    // The final empty reload must end whatever hold the last rule still had.
    guards.replaceRules({});
    std::lock_guard hold(heldLock);
    for (const auto& [id, holders] : held) EXPECT_TRUE(holders.empty()) << "relay " << id;
}

// A name with quotes survives encoding. A missing restoreTo stays nullopt, kept apart from false.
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
