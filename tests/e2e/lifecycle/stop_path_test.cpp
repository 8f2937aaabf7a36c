// The stop path of the real daemon on the emulated board: a termination
// signal while serving drives the main switch low and ends with status 0.
#include <signal.h>

#include <thread>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

const char* const stopLine = "\n[⚠️] Programm-Abbruch erkannt! Schalte Relais 1 (Hauptschalter) sicher aus...\n";

std::vector<json::object> drivesOf(const DaemonRun& daemon, std::string_view name) {
    std::vector<json::object> found;
    for (auto& e : eventsOf(daemon.trace(), "gpio"))
        if (e.at("name").as_string() == name) found.push_back(e);
    return found;
}

TEST_F(DaemonTest, TerminationSignalWhileServingSwitchesMainOffAndExitsZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        DaemonRun run;
        run.start();
        ASSERT_TRUE(run.listening()) << run.stdoutText() << run.stderrText();
        size_t drivesAtStart = drivesOf(run, "GPIO17").size();
        ASSERT_GE(drivesAtStart, 1u);

        run.sendSignal(signal);
        EXPECT_EQ(run.waitForExit(), 0) << run.stderrText();
        std::string out = run.stdoutText();
        EXPECT_NE(out.find(stopLine), std::string::npos) << out;
        auto drives = drivesOf(run, "GPIO17");
        ASSERT_EQ(drives.size(), drivesAtStart + 1);
        EXPECT_EQ(drives.back().at("level").as_int64(), 0);
        // The card is left as it was: nothing is sent after the signal.
        EXPECT_EQ(eventsOf(run.trace(), "usb_packet").size(), 28u);
    }
}

TEST_F(DaemonTest, TwoMainSwitchEntriesOnlyTheSecondIsDrivenByTheStopPath) {
    DaemonOptions options;
    json::array& relais = options.config["relais_pins"].as_array();
    relais.insert(relais.begin(), json::object{{"id", 1}, {"name", "Hauptschalter alt"}, {"gpio", "GPIO22"}});
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Both were driven low at startup.
    ASSERT_EQ(drivesOf(daemon, "GPIO22").size(), 1u);
    ASSERT_EQ(drivesOf(daemon, "GPIO17").size(), 1u);

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_EQ(drivesOf(daemon, "GPIO22").size(), 1u);
    auto second = drivesOf(daemon, "GPIO17");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second.back().at("level").as_int64(), 0);
}

TEST_F(DaemonTest, SignalBeforeTheWatcherEndsByItsDefaultAction) {
    // The card holds the first packet of the startup reset: stage 6 waits,
    // the watcher (stage 7) does not exist yet.
    DaemonOptions options;
    options.board["usb_relay_cards"] = json::array{json::object{{"fault", json::object{{"hang_at", 1}}}}};
    options.waitUntilListening = false;
    daemon.start(options);
    auto held = daemon.waitForTrace([](const json::object& e) {
        return isEvent(e, "usb_packet") && e.at("status").as_string() == "held";
    });
    ASSERT_TRUE(held.has_value()) << daemon.stderrText();

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 128 + SIGTERM);
    EXPECT_EQ(daemon.stdoutText().find("Programm-Abbruch"), std::string::npos) << daemon.stdoutText();
    // Only stage 5's drive low; the card latched nothing.
    auto drives = drivesOf(daemon, "GPIO17");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives.front().at("level").as_int64(), 0);
    EXPECT_TRUE(eventsOf(daemon.trace(), "usb_latch").empty());
    EXPECT_EQ(eventsOf(daemon.trace(), "usb_packet").size(), 1u);
}

// The main-switch line refuses every write once startup is done: the toggle
// says so and leaves the flag as the pin is; the stop path insists for a
// bounded time, then reports and ends with status 1.
TEST_F(DaemonTest, MainSwitchThatCannotBeDrivenIsReportedNotHidden) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    daemon.control("line_fault gpiochip0 17 eio");
    ASSERT_TRUE(daemon.waitForTrace(
        [](const json::object& e) { return isEvent(e, "control") && e.at("result").as_string() == "ok"; }));

    CommandResult toggle = daemon.curl("/api/toggle?id=1");
    EXPECT_EQ(toggle.exitStatus, 0) << toggle.err;
    json::value doc = json::parse(toggle.out);
    EXPECT_FALSE(doc.at("relais").as_array()[0].at("state").as_bool()) << toggle.out;
    EXPECT_TRUE(daemon.waitForStdout("[❌] Fehler beim Schalten des Hauptschalters: ")) << daemon.stdoutText();

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 1);
    std::string out = daemon.stdoutText();
    EXPECT_NE(out.find(std::string(stopLine) + "[❌] Hauptschalter konnte nicht ausgeschaltet werden: "),
              std::string::npos) << out;
    EXPECT_EQ(eventsOf(daemon.trace(), "gpio_refused").size(), 1u + 5u);  // the toggle, then five tries
    EXPECT_EQ(drivesOf(daemon, "GPIO17").size(), 1u);                      // only startup's
}

TEST_F(DaemonTest, SignalDuringSlowCardUpdateWaitsForIt) {
    // The card holds packet 29 (the first of the toggle's update) until the
    // daemon gives up on it; the stop path must wait for that update.
    DaemonOptions options;
    options.board["usb_relay_cards"] = json::array{json::object{{"fault", json::object{{"hang_at", 29}}}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    CommandResult toggle;
    std::thread client([&] { toggle = daemon.curl("/api/toggle?id=3"); });
    auto held = daemon.waitForTrace([](const json::object& e) {
        return isEvent(e, "usb_packet") && e.at("status").as_string() == "held";
    });
    ASSERT_TRUE(held.has_value()) << daemon.stdoutText();
    daemon.sendSignal(SIGTERM);
    auto status = daemon.waitForExit(60s);
    client.join();
    EXPECT_EQ(status, 0);

    // The switch-off comes after the last packet of the update.
    auto trace = daemon.trace();
    int64_t lastPacket = 0, switchOff = 0;
    for (auto& line : trace) {
        if (isEvent(line.event, "usb_packet") || isEvent(line.event, "usb_discard"))
            lastPacket = line.event.at("t_us").as_int64();
        if (isEvent(line.event, "gpio") && line.event.at("name").as_string() == "GPIO17")
            switchOff = line.event.at("t_us").as_int64();
    }
    EXPECT_GT(switchOff, lastPacket);
    EXPECT_NE(daemon.stdoutText().find(stopLine), std::string::npos);
}

}  // namespace
}  // namespace relaisd::e2e
