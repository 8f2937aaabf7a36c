// The startup reset of the relay card on the emulated board: the all-off
// sequence, a missing card, and cards that fail during the update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_trace.h"
#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// Prefix of the line the daemon logs when the startup reset fails; each test appends the error it
// expects after the colon and space.
const std::string kFatal = "[❌] KRITISCHER FEHLER: USB-Relais-Reset beim Start fehlgeschlagen! Programm gestoppt: ";

// Replaces only the card list of the default board, so an empty array gives a board with no relay
// card and every other device stays as it is.
json::object boardWithCards(json::array cards) {
    json::object board = defaultBoard();
    board["usb_relay_cards"] = std::move(cards);
    return board;
}

// Starts the daemon on `board` and waits until it has ended.
std::optional<int> runToExit(DaemonRun& daemon, json::object board) {
    // waitUntilListening is off because these boards are expected to stop the daemon during
    // startup, so start() returns at once and waitForExit() does the waiting; nullopt after 20 s
    // means the daemon was still running.
    DaemonOptions options;
    options.board = std::move(board);
    options.waitUntilListening = false;
    daemon.start(options);
    return daemon.waitForExit(20s);
}

// The fatal logger line: "YYYY/MM/DD hh:mm:ss <message>".
bool hasFatalLine(const std::string& err, const std::string& message) {
    // Only the first occurrence of the message is checked, and the trailing line feed makes the
    // message end its line; fewer than 20 bytes before it leaves no room for the time stamp.
    size_t at = err.find(message + "\n");
    if (at == std::string::npos || at < 20) return false;
    const std::string prefix = err.substr(at - 20, 20);
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = prefix[i];
        // Position by position: 4 and 7 are '/', 13 and 16 are ':', 10 and 19 are spaces, and the
        // other fourteen are digits, which is the 20-byte "YYYY/MM/DD hh:mm:ss " shape.
        const bool ok = (i == 4 || i == 7) ? c == '/' : (i == 13 || i == 16) ? c == ':' : (i == 10 || i == 19) ? c == ' ' : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    // The time stamp must begin a line: either the very start of stderr (at == 20) or right after
    // a line feed, so a message embedded in another line does not count.
    return at == 20 || err[at - 21] == '\n';
}

// With the default single card, startup sends the 28 packets for the all-off pattern, all answered
// "ok", then one latch; the exact stdout also shows that the reset ends before the web server is
// announced.
TEST_F(DaemonTest, StartupSendsTheAllOffPattern) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    CardTraffic t = cardTraffic(daemon);
    EXPECT_EQ(t.packets, packetsFor("00000000"));
    EXPECT_EQ(t.statuses, std::vector<std::string>(28, "ok"));
    EXPECT_EQ(t.latched, std::vector<std::string>{"00000000"});
    EXPECT_EQ(daemon.stdoutText(), successBlock("00000000") + "Verschlüsselter HTTPS-Webserver gestartet auf Port :" +
                                       std::to_string(daemon.port()) + "...\n");

    // The interface was claimed for the update and released after it.
    std::vector<std::string> claims;
    // Each usb_interface event becomes "action:result", so the expected list demands exactly one
    // claim and then one release, both successful, in that order.
    for (const json::object& e : eventsOf(daemon.trace(), "usb_interface")) {
        claims.push_back(json::value_to<std::string>(e.at("action")) + ":" +
                         json::value_to<std::string>(e.at("result")));
    }
    EXPECT_EQ(claims, (std::vector<std::string>{"claim:ok", "release:ok"}));
}

TEST_F(DaemonTest, NoCardStopsStartup) {
    // With no card the daemon exits with 1 and stdout holds only the header, without the bitmask
    // line, so nothing was sent.
    EXPECT_EQ(runToExit(daemon, boardWithCards({})), 1);
    EXPECT_EQ(daemon.stdoutText(), kUsbHeader);
    EXPECT_TRUE(hasFatalLine(daemon.stderrText(), kFatal + "Abacom-Karte wurde am USB-Port nicht gefunden"))
        << daemon.stderrText();
}

// A card with a kernel driver bound to it still gets its all-off latch, and the first usb_driver
// event in the trace is the detach.
TEST_F(DaemonTest, KernelDriverIsDetached) {
    DaemonOptions options;
    options.board = boardWithCards({json::object{{"fault", "kernel_driver"}}});
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(cardTraffic(daemon).latched, std::vector<std::string>{"00000000"});
    std::vector<json::object> driver = eventsOf(daemon.trace(), "usb_driver");
    ASSERT_FALSE(driver.empty());
    EXPECT_EQ(json::value_to<std::string>(driver.front().at("action")), "detach");
}

// Which of the two cards is used is not fixed; the test only demands that all packets and every
// claim/release go to the same card index.
TEST_F(DaemonTest, OfTwoCardsOnlyOneIsOpenedAndWritten) {
    DaemonOptions options;
    options.board = boardWithCards({json::object{{"fault", nullptr}}, json::object{{"fault", nullptr}}});
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CardTraffic t = cardTraffic(daemon);
    EXPECT_EQ(t.packets, packetsFor("00000000"));
    // Checked as a fatal assertion so that cards.front() below is never called on an empty vector.
    ASSERT_EQ(t.cards.size(), 28u);
    EXPECT_EQ(t.cards, std::vector<int>(28, t.cards.front()));
    for (const json::object& e : eventsOf(daemon.trace(), "usb_interface")) {
        EXPECT_EQ(e.at("card").to_number<int>(), t.cards.front());
    }
}

// One way the card can fail and what the daemon must then show.
struct FaultCase {
    const char* name;
    json::object card;
    const char* error;        // the update's error text
    // For the packet faults this equals the number after hang_at/stall_at/gone_at, which also
    // appears as "Paket N" in the error: the failing packet itself is traced, so stall_at 3 gives
    // three packets and "Paket 3 von 28".
    size_t packets;           // packets the card saw
    bool progressLines;       // the bitmask line and the footer were printed
};

// Not a DaemonTest, so each case builds its own DaemonRun inside the test body.
class CardFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CardFault, FailsTheResetWithItsError) {
    const FaultCase& c = GetParam();
    DaemonRun daemon;
    EXPECT_EQ(runToExit(daemon, boardWithCards({c.card})), 1) << daemon.stderrText();
    EXPECT_TRUE(hasFatalLine(daemon.stderrText(), kFatal + c.error)) << daemon.stderrText();

    CardTraffic t = cardTraffic(daemon);
    EXPECT_EQ(t.packets.size(), c.packets);
    EXPECT_TRUE(t.latched.empty());  // no latch pulse after a failed packet
    // A failure while sending still prints the bitmask line and the footer but never the success
    // line; a failure while opening or configuring the card leaves only the header.
    const std::string expectedOut =
        c.progressLines ? std::string(kUsbHeader) +
                              "[⚙️] Sende Bitmaske an Schieberegister: 00000000\n--- [USB DEBUG ENDE] ---\n\n"
                        : std::string(kUsbHeader);
    EXPECT_EQ(daemon.stdoutText(), expectedOut);
}

// The last argument turns each case's name into the test name suffix, e.g.
// CardFault/Faults.FailsTheResetWithItsError/stall.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardFault,
    ::testing::Values(
        // A card that stops taking packets: the time limit ends the update.
        FaultCase{"hang", json::object{{"fault", json::object{{"hang_at", 5}}}},
                  "Paketfehler beim Senden an die Abacom-Karte: Paket 5 von 28: libusb: timeout [code -7]", 5, true},
        FaultCase{"stall", json::object{{"fault", json::object{{"stall_at", 3}}}},
                  "Paketfehler beim Senden an die Abacom-Karte: Paket 3 von 28: libusb: pipe error [code -9]", 3, true},
        FaultCase{"gone", json::object{{"fault", json::object{{"gone_at", 27}}}},
                  "Paketfehler beim Senden an die Abacom-Karte: Paket 27 von 28: libusb: no device [code -4]", 27,
                  true},
        FaultCase{"access_denied", json::object{{"fault", "access_denied"}},
                  "USB-Fehler beim Öffnen des Geräts: libusb: bad access [code -3]", 0, false},
        // Each setup step refused by the card, with libusb's words for it.
        FaultCase{"detach_fails", json::object{{"fault", "detach_fails"}},
                  "Konfigurationsfehler: Can't detach kernel driver of the device vid=1a86,pid=5512,bus=1,addr=2 and "
                  "interface 0: libusb: unknown error [code -99]",
                  0, false},
        FaultCase{"config_unreadable", json::object{{"fault", "config_unreadable"}},
                  "Konfigurationsfehler: failed to query active config of the device vid=1a86,pid=5512,bus=1,addr=2: "
                  "libusb: i/o error [code -1]",
                  0, false},
        FaultCase{"set_configuration_fails", json::object{{"fault", "set_configuration_fails"}},
                  "Konfigurationsfehler: failed to set active config 1 for the device vid=1a86,pid=5512,bus=1,addr=2: "
                  "libusb: unknown error [code -99]",
                  0, false},
        FaultCase{"claim_fails", json::object{{"fault", "claim_fails"}},
                  "Interface-Fehler: failed to claim interface 0 on vid=1a86,pid=5512,bus=1,addr=2,config=1: "
                  "libusb: device or resource busy [code -6]",
                  0, false},
        FaultCase{"alt_setting_fails", json::object{{"fault", "alt_setting_fails"}},
                  "Interface-Fehler: failed to set alternate config 0 on interface 0 of "
                  "vid=1a86,pid=5512,bus=1,addr=2,config=1: libusb: unknown error [code -99]",
                  0, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relaisd::e2e
