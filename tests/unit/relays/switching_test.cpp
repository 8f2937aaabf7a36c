// The switching rules over recording outputs: new states, printed lines, the
// pattern the card was sent, the main-switch levels.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/lifecycle.h"
#include "relays/switching.h"
#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

// Stands in for the card, the main-switch pin and the printer, and records what each was given.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<std::string> cardPatterns;  // the table's pattern at the time of each update
    std::vector<Level> pinLevels;
    // Returned from every card update and every pin drive. Default-constructed means success;
    // tests set an error to simulate a failure.
    Status cardResult;
    Status pinResult;
    // Cleared if an update finds `mutex` free, that is, if switching called updateCard without
    // holding the lock.
    bool lockHeldDuringUpdate = true;

    RelayOutputs outputs() {
        RelayOutputs o;
        o.updateCard = [this] {
            // The pattern is taken from the table at update time, so it shows the states already
            // written. Relay n from 2 to 9 is bit n-2, written most significant first: relay 3
            // gives "00000010", relay 9 gives "10000000".
            cardPatterns.push_back(bitmaskText(relayBitmask(config.Relais)));
            if (mutex.try_lock()) {
                lockHeldDuringUpdate = false;
                mutex.unlock();
            }
            return cardResult;
        };
        o.driveMainSwitch = [this](Level level) {
            pinLevels.push_back(level);
            return pinResult;
        };
        o.print = [this](std::string_view line) { lines.emplace_back(line); };
        return o;
    }
};

// Entries without a pin. The default name is "R<id>", and the name matters only for the reserve
// check.
RelaisConf on(int32_t id, std::string name = "") { return {id, name.empty() ? "R" + std::to_string(id) : name, "", true}; }
RelaisConf off(int32_t id, std::string name = "") { return {id, name.empty() ? "R" + std::to_string(id) : name, "", false}; }

// The State flags in table order, one per entry including duplicate IDs.
std::vector<bool> states() {
    std::vector<bool> s;
    for (const RelaisConf& r : config.Relais) s.push_back(r.State);
    return s;
}

// The table's states afterwards and everything the switching did to the
// outputs, every update made under the hardware lock.
void expectOutcome(const Recorder& rec, const std::vector<bool>& after, const std::vector<std::string>& lines,
                   const std::vector<std::string>& cards, const std::vector<Level>& pins) {
    EXPECT_EQ(states(), after);
    EXPECT_EQ(rec.lines, lines);
    EXPECT_EQ(rec.cardPatterns, cards);
    EXPECT_EQ(rec.pinLevels, pins);
    EXPECT_TRUE(rec.lockHeldDuringUpdate);
}

// The line printed when turning a relay on switches every other card relay off.
std::string exclusive(int id) {
    return "[🔄] Exklusiv-Modus: Relais ID " + std::to_string(id) +
           " aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n";
}

struct RuleCase {
    const char* name;
    std::vector<RelaisConf> table;
    int32_t id;
    std::vector<bool> after;
    std::vector<std::string> lines;
    std::vector<std::string> cards;
    std::vector<Level> pins;
};

TEST(SwitchingRules, OneToggle) {
    const std::string blocked4 = "[⚠️] Schalten blockiert: 'Reserve' (ID 4) ist als Reserve geschützt!\n";
    // Rules these cases fix. A reserve-named first entry blocks with a warning and no card update.
    // ID 1 drives the pin, High to switch on and Low to switch off, and never updates the card.
    // For duplicate IDs only the first entry is inverted. Exclusive mode still turns a reserve
    // relay off. ID 0 turns the others off but keeps ID 1 and negative IDs. ID 12 switched off
    // still sends the card. Unknown IDs do nothing at all.
    const RuleCase cases[] = {
        {"switch on: exclusive, others off", {off(1), off(3), on(5)}, 3, {false, true, false}, {exclusive(3)},
         {"00000010"}, {}},
        {"switch off: no exclusive line, bit cleared", {on(1), on(3)}, 3, {true, false}, {}, {"00000000"}, {}},
        {"relay 9", {off(9)}, 9, {true}, {exclusive(9)}, {"10000000"}, {}},
        {"reserve is blocked", {off(3), off(4, "Reserve")}, 4, {false, false}, {blocked4}, {}, {}},
        {"reserve main switch is blocked", {off(1, "reserve hauptschalter")}, 1, {false},
         {"[⚠️] Schalten blockiert: 'reserve hauptschalter' (ID 1) ist als Reserve geschützt!\n"}, {}, {}},
        {"main switch on drives High, no card", {off(1), on(3)}, 1, {true, true}, {}, {}, {Level::High}},
        {"main switch off drives Low", {on(1)}, 1, {false}, {}, {}, {Level::Low}},
        {"two main switch entries: first inverted", {off(1, "A"), off(1, "B")}, 1, {true, false}, {}, {},
         {Level::High}},
        {"duplicate id: first inverted, second left", {off(3), on(3), on(5)}, 3, {true, true, false},
         {exclusive(3)}, {"00000010"}, {}},
        {"duplicate id: first protected decides", {off(3, "NetzReserve"), off(3)}, 3, {false, false},
         {"[⚠️] Schalten blockiert: 'NetzReserve' (ID 3) ist als Reserve geschützt!\n"}, {}, {}},
        {"protected card relay is switched off by exclusive mode", {on(4, "Reserve"), off(3)}, 3, {false, true},
         {exclusive(3)}, {"00000010"}, {}},
        {"id 0: others off, main switch and negatives kept", {on(1), on(-2), off(0), on(6), on(12)}, 0,
         {true, true, true, false, false}, {exclusive(0)}, {"00000000"}, {}},
        {"id 12 switched off still updates the card", {on(12), on(2)}, 12, {false, true}, {}, {"00000001"}, {}},
        {"negative id", {off(-7), on(2)}, -7, {true, false}, {exclusive(-7)}, {"00000000"}, {}},
        {"unknown id", {off(1), on(3)}, 99, {false, true}, {}, {}, {}},
        {"INT32_MIN", {off(1), on(3)}, INT32_MIN, {false, true}, {}, {}, {}},
        {"INT32_MAX entry", {off(INT32_MAX), on(3)}, INT32_MAX, {true, false}, {exclusive(INT32_MAX)},
         {"00000000"}, {}},
        {"empty table", {}, 3, {}, {}, {}, {}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.Relais = c.table;
        Recorder rec;
        // Each case gets its own Recorder and the outputs built from it, so results do not carry
        // over between cases.
        toggleRelais(c.id, rec.outputs());
        expectOutcome(rec, c.after, c.lines, c.cards, c.pins);
    }
    config.Relais.clear();
}

// Setting a state: the toggle rules when the first entry with the ID is in
// the other state, nothing at all (no line, no card update) when it is not.
TEST(SwitchingRules, SetToAState) {
    struct SetCase {
        const char* name;
        std::vector<RelaisConf> table;
        int32_t id;
        bool on;
        std::vector<bool> after;
        std::vector<std::string> lines;
        std::vector<std::string> cards;
        std::vector<Level> pins;
    };
    // setRelais looks only at the first entry with the ID. In "on(3), off(3)" set on, the first
    // entry is already on, so nothing happens, even though the second entry is off.
    const SetCase cases[] = {
        {"on when off: exclusive mode", {off(3), on(5)}, 3, true, {true, false}, {exclusive(3)}, {"00000010"}, {}},
        {"on when on: nothing", {on(3), off(5)}, 3, true, {true, false}, {}, {}, {}},
        {"off when off: nothing", {off(3), on(5)}, 3, false, {false, true}, {}, {}, {}},
        {"off when on: bit cleared", {on(3)}, 3, false, {false}, {}, {"00000000"}, {}},
        {"main switch on drives High", {off(1)}, 1, true, {true}, {}, {}, {Level::High}},
        {"main switch off when off: no drive", {off(1)}, 1, false, {false}, {}, {}, {}},
        {"reserve on: blocked like a toggle",
         {off(4, "Reserve")},
         4,
         true,
         {false},
         {"[⚠️] Schalten blockiert: 'Reserve' (ID 4) ist als Reserve geschützt!\n"},
         {},
         {}},
        {"reserve off: already off, nothing", {off(4, "Reserve")}, 4, false, {false}, {}, {}, {}},
        {"duplicate id: the first entry's state decides", {on(3), off(3)}, 3, true, {true, false}, {}, {}, {}},
        {"unknown id", {off(3)}, 7, true, {false}, {}, {}, {}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.Relais = c.table;
        Recorder rec;
        setRelais(c.id, c.on, rec.outputs());
        expectOutcome(rec, c.after, c.lines, c.cards, c.pins);
    }
    config.Relais.clear();
}

// The new states stay in the table even though the card update fails. The exclusive line comes
// first, then the error line with the card's error text.
TEST(SwitchingRules, FailedCardUpdateKeepsNewStatesAndPrintsTheError) {
    config.Relais = {off(1), on(5), off(3)};
    Recorder rec;
    rec.cardResult = makeError("Abacom-Karte wurde am USB-Port nicht gefunden");
    toggleRelais(3, rec.outputs());
    EXPECT_EQ(states(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(rec.lines, (std::vector<std::string>{
                             exclusive(3),
                             "[❌] Fehler beim Schalten der USB-Relais: Abacom-Karte wurde am USB-Port nicht gefunden\n"}));
    // The snapshot reflects the states as written, not as the card failed to show them: R3 is on.
    std::vector<RelaisData> snap = getRelaisStateCallback();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_TRUE(snap[2].State);
    EXPECT_EQ(snap[2].Name, "R3");
    config.Relais.clear();
    // An empty table gives an empty snapshot.
    EXPECT_TRUE(getRelaisStateCallback().empty());
}

// The page's snapshot never waits: it gives up while another thread holds
// the lock, and is the ordinary snapshot when the lock is free.
TEST(SwitchingRules, SnapshotWithoutWaitingGivesUpWhileTheLockIsHeld) {
    config.Relais = {off(1), on(4, "Pumpe")};
    std::optional<std::vector<RelaisData>> free = tryGetRelaisStateCallback();
    ASSERT_TRUE(free.has_value());
    ASSERT_EQ(free->size(), 2u);
    EXPECT_EQ((*free)[1].Name, "Pumpe");
    EXPECT_TRUE((*free)[1].State);
    {
        std::lock_guard held(mutex);  // as a status read holds it; the page asks from another thread
        bool gotOne = true;
        // The try is made from another thread while this thread holds the lock, and the test
        // expects it to give up rather than wait.
        std::thread page([&] { gotOne = tryGetRelaisStateCallback().has_value(); });
        page.join();
        EXPECT_FALSE(gotOne);
    }
    // Once the lock is released, the same call returns a snapshot again.
    EXPECT_TRUE(tryGetRelaisStateCallback().has_value());
    config.Relais.clear();
}

// The pin is asked once, at the level for the new state. On failure the flag keeps the old value,
// one error line is printed, and the card is not updated.
TEST(SwitchingRules, FailedMainSwitchDriveLeavesTheFlagAsThePinIs) {
    for (bool wasOn : {false, true}) {
        SCOPED_TRACE(wasOn ? "switching off" : "switching on");
        config.Relais = {wasOn ? on(1) : off(1), on(3)};
        Recorder rec;
        rec.pinResult = makeError("/dev/gpiochip0 Leitung 17: Input/output error");
        toggleRelais(1, rec.outputs());
        EXPECT_EQ(states(), (std::vector<bool>{wasOn, true}));
        EXPECT_EQ(rec.pinLevels, (std::vector<Level>{wasOn ? Level::Low : Level::High}));
        EXPECT_EQ(rec.lines, (std::vector<std::string>{
                                 "[❌] Fehler beim Schalten des Hauptschalters: /dev/gpiochip0 Leitung 17: Input/output error\n"}));
        EXPECT_TRUE(rec.cardPatterns.empty());
    }
    config.Relais.clear();
}

// Relay 2 is never switched, so only the two pin drives are recorded, High and then Low, with no
// card update.
TEST(SwitchingRules, MainSwitchTwiceGoesHighThenLow) {
    config.Relais = {off(1), off(2)};
    Recorder rec;
    toggleRelais(1, rec.outputs());
    toggleRelais(1, rec.outputs());
    EXPECT_EQ(rec.pinLevels, (std::vector<Level>{Level::High, Level::Low}));
    EXPECT_TRUE(rec.cardPatterns.empty());
    config.Relais.clear();
}

}  // namespace
}  // namespace relaisd
