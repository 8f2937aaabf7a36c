// Toggles over the web interface reach the emulated card: exclusive mode,
// reserve protection, the main switch, and a card that has gone away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_trace.h"
#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// The "state" of every relay in a status document, in table order.
std::vector<bool> statesIn(const CommandResult& r) {
    // The toggle answer and /api/status are both parsed as documents with a "relais" array; a
    // missing key or a non-bool state throws, which fails the test.
    std::vector<bool> states;
    json::value doc = json::parse(r.out);
    for (const json::value& relay : doc.at("relais").as_array()) states.push_back(relay.at("state").as_bool());
    return states;
}

// Default table: 1 Hauptschalter, 2..7 card relays, 8 Reserve.
std::vector<bool> onlyOn(std::vector<int> ids) {
    // IDs are 1-based, so onlyOn({3}) yields false, false, true, then five false; onlyOn({}) is
    // all off.
    std::vector<bool> states(8, false);
    for (int id : ids) states[id - 1] = true;
    return states;
}

TEST_F(DaemonTest, TogglesSwitchTheCardExclusively) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Output length after startup, so that the later comparison covers only what the toggles
    // printed.
    const size_t startOut = daemon.stdoutText().size();

    // Turning on 3 then 5 leaves only 5 on (exclusive mode), a second 5 turns everything off, and
    // the Reserve toggle changes nothing.
    CommandResult r = daemon.curl("/api/toggle?id=3");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(statesIn(r), onlyOn({3}));
    r = daemon.curl("/api/toggle?id=5");
    EXPECT_EQ(statesIn(r), onlyOn({5}));
    r = daemon.curl("/api/toggle?id=5");
    EXPECT_EQ(statesIn(r), onlyOn({}));
    r = daemon.curl("/api/toggle?id=8");  // Reserve
    EXPECT_EQ(statesIn(r), onlyOn({}));

    CardTraffic t = cardTraffic(daemon);
    // Card relay ID k sets bit k-2 of the pattern: ID 3 gives "00000010", ID 5 gives "00001000";
    // the startup reset and three real updates make four latches, and the blocked Reserve toggle
    // sends nothing, hence 4 × 28 packets.
    EXPECT_EQ(t.latched, (std::vector<std::string>{"00000000", "00000010", "00001000", "00000000"}));
    ASSERT_EQ(t.packets.size(), 4u * 28u);
    // Packets 28 to 55 are the second update, the one for ID 3.
    const std::vector<std::string> second(t.packets.begin() + 28, t.packets.begin() + 56);
    EXPECT_EQ(second, packetsFor("00000010"));

    const auto exclusive = [](int id) {
        return "[🔄] Exklusiv-Modus: Relais ID " + std::to_string(id) +
               " aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n";
    };
    // Switching 5 off prints no exclusive-mode line, only the success block.
    EXPECT_EQ(daemon.stdoutText().substr(startOut),
              exclusive(3) + successBlock("00000010") + exclusive(5) + successBlock("00001000") +
                  successBlock("00000000") + "[⚠️] Schalten blockiert: 'Reserve' (ID 8) ist als Reserve geschützt!\n");
}

TEST_F(DaemonTest, MainSwitchToggleDrivesThePinNotTheCard) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // ID 1 drives the "GPIO17" line, not the card.
    CommandResult r = daemon.curl("/api/toggle?id=1");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(statesIn(r), onlyOn({1}));
    std::vector<int> levels;
    for (const json::object& e : eventsOf(daemon.trace(), "gpio")) levels.push_back(e.at("level").to_number<int>());
    // Exactly two gpio events: the first level 0 precedes the toggle's level 1.
    EXPECT_EQ(levels, (std::vector<int>{0, 1}));
    EXPECT_EQ(cardTraffic(daemon).packets.size(), 28u);  // the startup reset only
}

TEST_F(DaemonTest, CardGoneDuringToggleKeepsTheNewStateAndPrintsTheError) {
    DaemonOptions options;
    // Startup uses packets 1 to 28, so overall packet 30 is the second packet of the toggle's
    // update, which the error reports as "Paket 2 von 28".
    options.board["usb_relay_cards"] = json::array{json::object{{"fault", json::object{{"gone_at", 30}}}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    const size_t startOut = daemon.stdoutText().size();

    CommandResult r = daemon.curl("/api/toggle?id=4");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(statesIn(r), onlyOn({4}));
    EXPECT_EQ(daemon.stdoutText().substr(startOut),
              "[🔄] Exklusiv-Modus: Relais ID 4 aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n" +
                  std::string(kUsbHeader) + "[⚙️] Sende Bitmaske an Schieberegister: 00000100\n"
                  "--- [USB DEBUG ENDE] ---\n\n"
                  "[❌] Fehler beim Schalten der USB-Relais: Paketfehler beim Senden an die Abacom-Karte: Paket 2 "
                  "von 28: libusb: no device [code -4]\n");
    // Only the startup latch; the failed update latched nothing, yet the reported state keeps ID 4
    // on.
    EXPECT_EQ(cardTraffic(daemon).latched, std::vector<std::string>{"00000000"});
    // The daemon keeps serving.
    EXPECT_EQ(statesIn(daemon.curl("/api/status")), onlyOn({4}));
}

}  // namespace
}  // namespace relaisd::e2e
