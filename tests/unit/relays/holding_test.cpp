// Relays held by a guard: which switchings the hold refuses, with which
// line, and what the hold's start and end switch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "relay_entry.h"
#include "relays/switching.h"
#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

// Records each side effect the switching code makes through the outputs it is given: card updates,
// main-switch pin levels and printed lines.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<std::string> cards;
    std::vector<Level> pins;

    RelayOutputs outputs() {
        RelayOutputs o;
        o.updateCard = [this] {
            // Reads the global relay table when the card is updated, so it records the pattern
            // after the change has been made.
            cards.push_back(bitmaskText(relayBitmask(config.Relais)));
            return Status{};
        };
        o.driveMainSwitch = [this](Level level) {
            pins.push_back(level);
            return Status{};
        };
        o.print = [this](std::string_view line) { lines.emplace_back(line); };
        return o;
    }
};

// The State of each relay, in table order, for comparing with a case's expected states.
std::vector<bool> states() {
    std::vector<bool> s;
    for (const RelaisConf& r : config.Relais) s.push_back(r.State);
    return s;
}

// The lines printed when a switching is refused because a guard holds the relay in its current
// state.
const std::string kHeldOff1 = "[⚠️] Schalten blockiert: 'R1' (ID 1) wird vom Wächter 'Tief' gehalten!\n";
const std::string kHeldOn3 = "[⚠️] Schalten blockiert: 'R3' (ID 3) wird vom Wächter 'Heiß' gehalten!\n";
const std::string kExclusive3 =
    "[🔄] Exklusiv-Modus: Relais ID 3 aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n";

// The line printed when switching relay id on would, through exclusive mode, turn off R3, which
// "Heiß" holds on.
std::string collision(int32_t id) {
    return "[⚠️] Schalten blockiert: Relais ID " + std::to_string(id) +
           " würde 'R3' (ID 3) abschalten, das der Wächter 'Heiß' eingeschaltet hält!\n";
}

TEST(Holding, RefusesOnlyWhatLeavesTheHeldState) {
    struct Case {
        const char* name;
        std::vector<RelaisConf> table;
        std::function<void(const RelayOutputs&)> act;
        std::vector<bool> after;
        std::vector<std::string> lines;
        std::vector<std::string> cards;
        // True in every case but one: there relay 1 is not held, to show what switching the main
        // switch does.
        bool mainHeldOff = true;
    };
    // Relays 5 and 12 switched on would make exclusive mode turn the held relay 3 off, so both are
    // refused; relay 1 switched on changes no card pattern; relay 5 switched off leaves held relay
    // 3 untouched and is allowed.
    const Case cases[] = {
        {"toggle of a relay held off",
         {relay(1, false), relay(3, false)},
         [](const RelayOutputs& o) { toggleRelais(1, o); },
         {false, false},
         {kHeldOff1},
         {}},
        {"set on of a relay held off",
         {relay(1, false)},
         [](const RelayOutputs& o) { setRelais(1, true, o); },
         {false},
         {kHeldOff1},
         {}},
        {"set off of a relay held off: nothing to do, no line",
         {relay(1, false)},
         [](const RelayOutputs& o) { setRelais(1, false, o); },
         {false},
         {},
         {}},
        {"toggle of a relay held on",
         {relay(1, false), relay(3, true)},
         [](const RelayOutputs& o) { toggleRelais(3, o); },
         {false, true},
         {kHeldOn3},
         {}},
        {"exclusive mode would switch the held relay off",
         {relay(3, true), relay(5, false)},
         [](const RelayOutputs& o) { toggleRelais(5, o); },
         {true, false},
         {collision(5)},
         {}},
        {"id 12 switched on would too",
         {relay(3, true), relay(12, false)},
         [](const RelayOutputs& o) { toggleRelais(12, o); },
         {true, false},
         {collision(12)},
         {}},
        {"the main switch has no exclusive mode",
         {relay(1, false), relay(3, true)},
         [](const RelayOutputs& o) { toggleRelais(1, o); },
         {true, true},
         {},
         {},
         false},
        {"switching another card relay off stays allowed",
         {relay(3, true), relay(5, true)},
         [](const RelayOutputs& o) { setRelais(5, false, o); },
         {true, false},
         {},
         {"00000010"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The relay table is global, so each case replaces it, and it is cleared at the end so
        // that later tests start empty.
        config.Relais = c.table;
        for (RelaisConf& r : config.Relais) {
            // Relay 1 is held by "Tief" without a HeldState, so it is held off; relay 3 is held on
            // by "Heiß", and only when it starts on.
            if (r.ID == 1 && c.mainHeldOff) r.HeldBy = {"Tief"};  // held off
            if (r.ID == 3 && r.State) {
                r.HeldBy = {"Heiß"};
                r.HeldState = true;
            }
        }
        Recorder rec;
        c.act(rec.outputs());
        EXPECT_EQ(states(), c.after);
        EXPECT_EQ(rec.lines, c.lines);
        EXPECT_EQ(rec.cards, c.cards);
    }
    config.Relais.clear();
}

TEST(Holding, HoldSwitchesByTheRulesAndReleaseRestores) {
    config.Relais = {relay(1, true), relay(3, false), relay(5, true)};
    Recorder rec;
    // The hold returns the state the relay had before (off) and switches it on; exclusive mode
    // turns 5 off, while main switch 1 stays on.
    EXPECT_EQ(holdRelais(3, true, "Heiß", rec.outputs()), std::optional<bool>(false));
    EXPECT_EQ(states(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(rec.lines, (std::vector<std::string>{kExclusive3}));
    EXPECT_EQ(rec.cards, (std::vector<std::string>{"00000010"}));

    // A second guard on the same relay: both must let go before it is free.
    EXPECT_EQ(holdRelais(3, true, "Auch", rec.outputs()), std::optional<bool>(true));
    // With "Auch" still holding, the release's target state (off) is not applied, and the attempt
    // prints the blocked line naming "Auch".
    releaseRelais(3, "Heiß", false, rec.outputs());
    EXPECT_TRUE(config.Relais[1].State);
    EXPECT_EQ(rec.lines.back(), "[⚠️] Schalten blockiert: 'R3' (ID 3) wird vom Wächter 'Auch' gehalten!\n");
    // Once the last guard lets go, the relay takes the given state (off) and the card pattern is
    // updated.
    releaseRelais(3, "Auch", false, rec.outputs());
    EXPECT_FALSE(config.Relais[1].State);
    EXPECT_EQ(rec.cards.back(), "00000000");

    // Holding the main switch off drives its pin low and returns its earlier state (on).
    EXPECT_EQ(holdRelais(1, false, "Tief", rec.outputs()), std::optional<bool>(true));
    EXPECT_EQ(rec.pins, (std::vector<Level>{Level::Low}));
    // With no target state, the release leaves the relay as the hold left it, off, and a toggle
    // works again.
    releaseRelais(1, "Tief", std::nullopt, rec.outputs());
    EXPECT_FALSE(config.Relais[0].State);
    toggleRelais(1, rec.outputs());
    EXPECT_TRUE(config.Relais[0].State);

    // An id missing from the table gives no value.
    EXPECT_EQ(holdRelais(7, false, "Tief", rec.outputs()), std::nullopt);
    config.Relais.clear();
}

}  // namespace
}  // namespace relaisd
