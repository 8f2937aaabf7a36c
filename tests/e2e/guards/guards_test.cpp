// Guards on the emulated board: channel 0 (bus 1, address 72, input 0,
// factor 1) is set through the control channel; relay 3 is a card relay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const char* kTrip = "[🛡️] Wächter 'Tief' ausgelöst: ";
const char* kRelease = "[🛡️] Wächter 'Tief' freigegeben: ";
const char* kSilence = "[⚠️] Wächter 'Tief': seit 1.5 s kein gültiger Messwert von Batterie\n";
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

int64_t tUs(const json::object& e) { return e.at("t_us").as_int64(); }

// A sampling round ends with the read of channel 5 (address 73); a failed
// round's transfers are traced with their error.
bool isRoundEnd(const json::object& e) {
    return isEvent(e, "i2c") && e.at("address").as_int64() == 73 && e.at("result").as_string() == "ok" &&
           !e.at("read").as_string().empty();
}

bool isFailedTransfer(const json::object& e) { return isEvent(e, "i2c") && e.at("result").as_string() == "EIO"; }

// Sends a control command and returns the board's time of it (microseconds).
int64_t controlAt(DaemonRun& daemon, const std::string& command) {
    const std::size_t before = eventsOf(daemon.trace(), "control").size();
    daemon.control(command);
    int64_t at = -1;
    daemon.waitFor([&] {
        const auto controls = eventsOf(daemon.trace(), "control");
        if (controls.size() <= before) return false;
        EXPECT_EQ(controls.back().at("command").as_string(), command);
        EXPECT_EQ(controls.back().at("result").as_string(), "ok");
        at = tUs(controls.back());
        return true;
    });
    EXPECT_GE(at, 0) << "no control event for " << command;
    return at;
}

std::size_t roundsBetween(const std::vector<TraceLine>& trace, int64_t fromUs, int64_t toUs) {
    std::size_t n = 0;
    for (const TraceLine& line : trace)
        if (isRoundEnd(line.event) && tUs(line.event) > fromUs && tUs(line.event) < toUs) ++n;
    return n;
}

// Waits until `n` rounds have ended after `fromUs`: then every channel has been read since.
bool waitForRounds(DaemonRun& daemon, int64_t fromUs, std::size_t n) {
    return daemon.waitFor([&] { return roundsBetween(daemon.trace(), fromUs, INT64_MAX) >= n; });
}

// Waits until the bus has been failing for `seconds` since `fromUs`.
bool waitForFailingFor(DaemonRun& daemon, int64_t fromUs, double seconds) {
    const auto until = fromUs + static_cast<int64_t>(seconds * 1e6);
    return daemon.waitForTrace([&](const json::object& e) { return isFailedTransfer(e) && tUs(e) >= until; }, 30s)
        .has_value();
}

// Fails the bus for more than twice the guard's 1.5 s timers: the output
// written by then, the silence line in it; nothing when that never came.
std::optional<std::string> outputOfABusFailingPastTheTimers(DaemonRun& daemon) {
    const int64_t failed = controlAt(daemon, "fault 1 eio");
    if (!daemon.waitForStdout(kSilence) || !waitForFailingFor(daemon, failed, 2 * 1.5 + 0.5)) return std::nullopt;
    return daemon.stdoutText();
}

// The board's time of the first card packet after `fromUs`.
std::optional<int64_t> firstPacketAfter(DaemonRun& daemon, int64_t fromUs) {
    auto packet =
        daemon.waitForTrace([&](const json::object& e) { return isEvent(e, "usb_packet") && tUs(e) > fromUs; });
    if (!packet) return std::nullopt;
    return tUs(*packet);
}

std::string cardPattern(DaemonRun& daemon) {
    return std::string(daemon.boardState().at("usb_relay_cards").as_array().at(0).at("pattern").as_string());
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

// The guard's timer runs (below for 1.5 s is due) when the bus fails for more
// than twice for_s: no trip, one silence line; when the bus is back with the
// channel still low, the next valid round trips: a restarted timer would need
// another 15 rounds.
TEST_F(DaemonTest, AFailingBusNeitherTripsNorRestartsARunningTimer) {
    daemon.start(guarded(600));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));

    const int64_t low = controlAt(daemon, "set 1 72 0 0.3");
    ASSERT_TRUE(waitForRounds(daemon, low, 2));  // a low reading has started the timer
    const std::optional<std::string> duringFailure = outputOfABusFailingPastTheTimers(daemon);
    ASSERT_TRUE(duringFailure) << daemon.stdoutText();
    EXPECT_EQ(duringFailure->find(kTrip), std::string::npos) << *duringFailure;
    EXPECT_EQ(count(*duringFailure, kSilence), 1u) << *duringFailure;
    EXPECT_EQ(cardPattern(daemon), "00000010");

    const int64_t back = controlAt(daemon, "fault 1 none");
    ASSERT_TRUE(daemon.waitForStdout(kTrip)) << daemon.stdoutText();
    EXPECT_NE(daemon.stdoutText().find("[🛡️] Wächter 'Tief' ausgelöst: Batterie 0.3 V unter 0.5 V seit 1.5 s, "
                                       "Relais ID 3 aus\n"),
              std::string::npos)
        << daemon.stdoutText();
    const auto switched = firstPacketAfter(daemon, back);
    ASSERT_TRUE(switched);
    EXPECT_LE(roundsBetween(daemon.trace(), back, *switched), 2u);
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));
    EXPECT_EQ(count(daemon.stdoutText(), kSilence), 1u);
}

// The same for a tripped guard whose release timer runs: the failure lasts
// longer than release_for_s and releases nothing; the bus back with the
// channel still high releases at the next valid round.
TEST_F(DaemonTest, AFailingBusDoesNotReleaseATrippedGuard) {
    daemon.start(guarded(1));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));
    controlAt(daemon, "set 1 72 0 0.3");
    ASSERT_TRUE(daemon.waitForStdout(kTrip)) << daemon.stdoutText();
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));

    const int64_t high = controlAt(daemon, "set 1 72 0 1.0");
    ASSERT_TRUE(waitForRounds(daemon, high, 2));  // the release timer runs
    const std::optional<std::string> duringFailure = outputOfABusFailingPastTheTimers(daemon);
    ASSERT_TRUE(duringFailure) << daemon.stdoutText();
    EXPECT_EQ(duringFailure->find(kRelease), std::string::npos) << *duringFailure;
    EXPECT_EQ(count(*duringFailure, kSilence), 1u) << *duringFailure;
    EXPECT_EQ(cardPattern(daemon), "00000000");
    // A toggle is still refused while the bus fails.
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    EXPECT_TRUE(daemon.waitForStdout(kBlocked)) << daemon.stdoutText();

    const int64_t back = controlAt(daemon, "fault 1 none");
    ASSERT_TRUE(daemon.waitForStdout(kRelease)) << daemon.stdoutText();
    const auto switched = firstPacketAfter(daemon, back);
    ASSERT_TRUE(switched);
    EXPECT_LE(roundsBetween(daemon.trace(), back, *switched), 2u);  // a restarted timer: 10 more
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));
    EXPECT_EQ(count(daemon.stdoutText(), kTrip), 1u);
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

// What people look at: /api/automation, and the stream's "guards" event at
// once and again after the trip, beside the unchanged status events.
TEST_F(DaemonTest, TheAutomationDocumentAndItsEventFollowATrip) {
    daemon.start(guarded(600));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult before;
    // "value" is null until the guard's first round.
    ASSERT_TRUE(daemon.waitFor([&] {
        return (before = daemon.curl("/api/automation")).out.find("null}],") == std::string::npos;
    })) << before.out
        << before.err;
    EXPECT_EQ(before.out,
              "{\"guards\":[{\"name\":\"Tief\",\"channel\":\"Batterie\",\"channel_index\":0,\"condition\":\"below\","
              "\"threshold\":0.5,\"release\":0.8,\"id\":3,\"action\":\"off\",\"tripped\":false,\"trips\":0,"
              "\"value\":1}],\"schedules\":null}\n");

    const fs::path events = daemon.scratchDir() / "events.txt";
    auto subscriber = std::async(std::launch::async, [&] {
        return daemon.curl("/api/events", {"-N", "--max-time", "4", "-o", events.string()});
    });
    ASSERT_TRUE(daemon.waitFor([&] { return eventsOfType(readFile(events), "guards").size() == 1; }))
        << readFile(events);
    daemon.control("set 1 72 0 0.3");
    ASSERT_TRUE(daemon.waitFor([&] { return eventsOfType(readFile(events), "guards").size() == 2; }))
        << readFile(events);
    const std::vector<std::string> got = eventsOfType(readFile(events), "guards");
    EXPECT_EQ(json::parse(got[0]).at("guards").at(0).at("tripped"), false);
    const json::value tripped = json::parse(got[1]);
    EXPECT_EQ(tripped.at("guards").at(0).at("tripped"), true);
    EXPECT_EQ(tripped.at("guards").at(0).at("trips"), 1);
    EXPECT_EQ(tripped.at("guards").at(0).at("value"), 0.3);
    EXPECT_EQ(daemon.curl("/api/automation").out, got[1] + "\n");
    // The status events go on as before, each with its readings event.
    const std::string body = readFile(events);
    // The guards keep the rounds running before anyone subscribes, so the
    // first event's id depends on how fast the board started.
    EXPECT_EQ(body.rfind("id: ", 0), 0u) << body;
    EXPECT_NE(body.find("\ndata: {\"v1\":"), std::string::npos) << body;
    EXPECT_TRUE(eventsOfType(body, "journal").empty());
    subscriber.get();
}

// What a reload must never do: drive a pin or send to the card.
std::size_t hardwareEvents(DaemonRun& daemon) {
    return eventsOf(daemon.trace(), "gpio").size() + eventsOf(daemon.trace(), "usb_packet").size();
}

// Writes `options`' configuration for the running daemon and reloads it;
// waits for the n-th outcome line.
bool reloadWith(DaemonRun& daemon, DaemonOptions options, std::size_t nth) {
    options.config["web_port"] = ":" + std::to_string(daemon.port());
    std::ofstream(daemon.workDir() / "config.json") << json::serialize(options.config);
    daemon.sendSignal(SIGHUP);
    return daemon.waitFor([&] { return count(daemon.stdoutText(), "[✅] Konfiguration neu geladen.\n") >= nth; });
}

// A reload while tripped: a new threshold and release keep the relay held
// (no switching, the toggle still refused); then the guard removed: its
// hold ends with the relay left off, a toggle switches it again, and the
// rounds stop with no one left to listen.
TEST_F(DaemonTest, AReloadKeepsATrippedGuardAndARemovedOneFreesItsRelayWithoutSwitching) {
    DaemonOptions options = guarded(600);
    const fs::path stateDir = daemon.scratchDir() / "state";
    fs::create_directories(stateDir);
    options.config["state_dir"] = stateDir.string();
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));
    controlAt(daemon, "set 1 72 0 0.3");
    ASSERT_TRUE(daemon.waitForStdout(kTrip)) << daemon.stdoutText();
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));
    // The pattern latches before the trip's last packets: the count is taken
    // once all 28 packets of the reset, the toggle and the trip are in.
    ASSERT_TRUE(daemon.waitFor([&] { return eventsOf(daemon.trace(), "usb_packet").size() == 3 * 28u; }));
    const std::size_t before = hardwareEvents(daemon);

    DaemonOptions changed = options;
    json::object& guard = changed.config["guards"].as_array()[0].as_object();
    guard["below"] = 0.4;
    guard["release"] = 0.9;
    const fs::path movedDir = daemon.scratchDir() / "moved";
    fs::create_directories(movedDir);
    changed.config["state_dir"] = movedDir.string();  // the state goes with it
    ASSERT_TRUE(reloadWith(daemon, changed, 1)) << daemon.stdoutText();
    EXPECT_NE(daemon.stdoutText().find("[🛡️] Wächter neu geladen: 1 geändert\n"), std::string::npos)
        << daemon.stdoutText();
    EXPECT_EQ(daemon.stdoutText().find("Neustart nötig"), std::string::npos) << daemon.stdoutText();
    const json::value automation = json::parse(daemon.curl("/api/automation").out);
    const json::value& kept = automation.at("guards").at(0);
    EXPECT_EQ(kept.at("threshold"), 0.4);
    EXPECT_EQ(kept.at("release"), 0.9);
    EXPECT_EQ(kept.at("tripped"), true);
    EXPECT_EQ(kept.at("trips"), 1);
    EXPECT_NE(daemon.curl("/metrics").out.find("relaisd_guard_tripped{guard=\"Tief\"} 1\n"), std::string::npos);
    EXPECT_EQ(readFile(movedDir / "guards.json"),
              "{\"guards\":[{\"name\":\"Tief\",\"tripped\":true,\"restore_to\":true,\"trips\":1}]}\n");
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    EXPECT_TRUE(daemon.waitForStdout(kBlocked)) << daemon.stdoutText();
    EXPECT_FALSE(relayOn(daemon, 3));
    EXPECT_EQ(hardwareEvents(daemon), before);

    DaemonOptions removed = options;
    removed.config.erase("guards");
    ASSERT_TRUE(reloadWith(daemon, removed, 2)) << daemon.stdoutText();
    EXPECT_NE(daemon.stdoutText().find(
                  "[🛡️] Wächter neu geladen: 1 entfernt; nicht geschaltet, wieder frei: Relais ID 3\n"),
              std::string::npos)
        << daemon.stdoutText();
    EXPECT_EQ(hardwareEvents(daemon), before);
    EXPECT_FALSE(relayOn(daemon, 3));
    EXPECT_EQ(readFile(stateDir / "guards.json"), "{\"guards\":[]}\n");
    EXPECT_EQ(daemon.curl("/api/automation").out, "{\"guards\":[],\"schedules\":null}\n");
    EXPECT_EQ(daemon.curl("/metrics").out.find("relaisd_guard_"), std::string::npos);

    // Nobody listens any more: the rounds stop (the status requests above
    // each read once).
    const int64_t quietFrom = tUs(daemon.trace().back().event);
    std::this_thread::sleep_for(1s);  // ten intervals
    EXPECT_LE(roundsBetween(daemon.trace(), quietFrom, INT64_MAX), 1u);

    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));
}

// Started without guards, a reload brings one: it listens to the rounds
// from then on and trips.
TEST_F(DaemonTest, GuardsAReloadBringsTakeTheRounds) {
    DaemonOptions plain = guarded(600);
    plain.config.erase("guards");
    daemon.start(plain);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    EXPECT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000010"; }));
    ASSERT_TRUE(reloadWith(daemon, guarded(600), 1)) << daemon.stdoutText();
    const std::string out = daemon.stdoutText();
    EXPECT_NE(out.find("[🛡️] Wächter neu geladen: 1 neu\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[⚠️] Kein \"state_dir\" gesetzt: ausgelöste Wächter werden nur im Speicher"),
              std::string::npos)
        << out;
    controlAt(daemon, "set 1 72 0 0.3");
    ASSERT_TRUE(daemon.waitForStdout(kTrip)) << daemon.stdoutText();
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));
    EXPECT_EQ(json::parse(daemon.curl("/api/automation").out).at("guards").at(0).at("tripped"), true);
}

}  // namespace
}  // namespace relaisd::e2e
