// Guards on the emulated board: channel 0 (bus 1, address 72, input 0,
// factor 1) is set through the control channel; relay 3 is a card relay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const char* kTrip = "[🛡️] Wächter 'Tief' ausgelöst: ";
const char* kBlocked = "[⚠️] Schalten blockiert: 'Relais 3' (ID 3) wird vom Wächter 'Tief' gehalten!\n";

DaemonOptions guarded(double releaseForS) {
    DaemonOptions options;
    options.config["sample_interval_ms"] = 100;
    json::array relais = options.config["relais_pins"].as_array();
    for (json::value& r : relais)
        if (r.as_object()["id"].as_int64() == 3) r.as_object()["name"] = "Relais 3";
    options.config["relais_pins"] = relais;
    options.config["guards"] = json::array{json::object{{"name", "Tief"},
                                                        {"channel", "adc1_ch0"},
                                                        {"below", 0.5},
                                                        {"for_s", 1.5},
                                                        {"release", 0.8},
                                                        {"release_for_s", releaseForS},
                                                        {"id", 3},
                                                        {"action", "off"},
                                                        {"restore", true}}};
    return options;
}

bool relayOn(DaemonRun& daemon, int64_t id) {
    CommandResult r = daemon.curl("/api/status");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const json::value status = json::parse(r.out);
    for (const json::value& relay : status.at("relais").as_array())
        if (relay.at("id").as_int64() == id) return relay.at("state").as_bool();
    ADD_FAILURE() << "no relay " << id;
    return false;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(DaemonTest, GuardTripsAfterForSBlocksTogglesAndRestoresOnRelease) {
    daemon.start(guarded(1));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(relayOn(daemon, 3));

    // A dip shorter than for_s does not trip.
    daemon.control("set 1 72 0 0.3");
    std::this_thread::sleep_for(500ms);
    daemon.control("set 1 72 0 1.0");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(daemon.stdoutText().find(kTrip), std::string::npos) << daemon.stdoutText();
    EXPECT_TRUE(relayOn(daemon, 3));

    daemon.control("set 1 72 0 0.3");
    ASSERT_TRUE(daemon.waitForStdout(kTrip)) << daemon.stdoutText();
    EXPECT_FALSE(relayOn(daemon, 3));
    // The journal names the guard, the reading and the threshold.
    const json::value journal = json::parse(daemon.curl("/api/journal?limit=1").out);
    const json::value& trip = journal.at("entries").at(0);
    EXPECT_EQ(trip.at("id"), 3);
    EXPECT_EQ(trip.at("on"), false);
    EXPECT_EQ(trip.at("cause"), "guard");
    EXPECT_EQ(trip.at("guard"), "Tief");
    EXPECT_EQ(trip.at("threshold"), 0.5);
    EXPECT_LT(trip.at("value").as_double(), 0.5) << trip;

    // While tripped a toggle changes nothing and says why.
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    EXPECT_TRUE(daemon.waitForStdout(kBlocked));
    EXPECT_FALSE(relayOn(daemon, 3));

    // Between threshold and release it stays tripped; past release it lets go.
    daemon.control("set 1 72 0 0.7");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(relayOn(daemon, 3));
    daemon.control("set 1 72 0 1.0");
    ASSERT_TRUE(daemon.waitForStdout("[🛡️] Wächter 'Tief' freigegeben: ")) << daemon.stdoutText();
    EXPECT_TRUE(daemon.waitFor([&] { return relayOn(daemon, 3); }));
    EXPECT_EQ(count(daemon.stdoutText(), kTrip), 1u);
    // The card got the relay's bit back.
    EXPECT_EQ(daemon.boardState().at("usb_relay_cards").as_array().at(0).at("pattern").as_string(), "00000010");
}

TEST_F(DaemonTest, GuardsWithoutStateDirSayTheyLiveInMemory) {
    daemon.start(guarded(1));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_NE(
        daemon.stdoutText().find("[⚠️] Kein \"state_dir\" gesetzt: ausgelöste Wächter werden nur im Speicher "
                                 "gehalten und bei einem Neustart vergessen.\n"),
        std::string::npos)
        << daemon.stdoutText();
}

TEST(GuardsE2E, ARestartWhileTrippedKeepsTheRelayBlocked) {
    std::string pattern = (fs::temp_directory_path() / "relaisd-guards-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    DaemonOptions options = guarded(600);  // no release while the test runs
    options.config["state_dir"] = dir.string();
    {
        DaemonRun first;
        first.start(options);
        ASSERT_TRUE(first.listening()) << first.stderrText();
        first.control("set 1 72 0 0.3");
        ASSERT_TRUE(first.waitForStdout(kTrip)) << first.stdoutText();
        first.sendSignal(SIGTERM);
        EXPECT_EQ(first.waitForExit(), 0);
    }
    DaemonRun second;
    second.start(options);  // the board starts at 1.0 V again, above release
    ASSERT_TRUE(second.listening()) << second.stderrText();
    EXPECT_NE(second.stdoutText().find("[🛡️] Wächter 'Tief' war beim letzten Lauf ausgelöst: Relais ID 3 bleibt "
                                       "aus, bis Batterie freigibt\n"),
              std::string::npos)
        << second.stdoutText();
    EXPECT_EQ(second.curl("/api/toggle?id=3").exitStatus, 0);
    EXPECT_TRUE(second.waitForStdout(kBlocked)) << second.stdoutText();
    EXPECT_FALSE(relayOn(second, 3));
    fs::remove_all(dir);
}

TEST(GuardsE2E, AFaultyGuardStopsTheStart) {
    DaemonOptions options = guarded(1);
    options.config["guards"].as_array()[0].as_object()["id"] = 8;  // "Reserve"
    DaemonRun run;
    options.waitUntilListening = false;
    run.start(options);
    EXPECT_EQ(run.waitForExit(), 1);
    EXPECT_NE(run.stderrText().find(" Fehler beim Parsen der config.json: \"guards\": Element 1: \"id\" 8: "
                                    "'Reserve' ist als Reserve geschützt und kann kein Ziel sein"),
              std::string::npos)
        << run.stderrText();
}

}  // namespace
}  // namespace relaisd::e2e
