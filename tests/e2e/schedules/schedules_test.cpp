// Schedules on the emulated board. The daemon runs in a time zone of our
// own whose offset (seconds included, as POSIX TZ allows) puts a local
// minute boundary a few seconds after the start, so no test waits for a
// real minute to turn.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// A local minute boundary `lead` from now, the zone that puts it there and
// its local "HH:MM".
struct Boundary {
    std::chrono::system_clock::time_point at;
    std::string tz;
    std::string minute;  // the local minute that begins at `at`
    std::string before;  // the one before it
};

std::string hhmm(long long localSeconds) {
    const long long minutes = (localSeconds / 60) % 1440;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld", minutes / 60, minutes % 60);
    return text;
}

Boundary boundaryIn(std::chrono::seconds lead) {
    using namespace std::chrono;
    const long long at = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + lead.count();
    const long long offset = (60 - at % 60) % 60;  // east of UTC
    // A zone without seconds in its offset prints "UTC+00:00", which the
    // start line checks below do not expect: one second later has some.
    if (offset == 0) return boundaryIn(lead + seconds(1));
    char tz[32];
    std::snprintf(tz, sizeof tz, "XXX-00:00:%02lld", offset);
    return {system_clock::time_point{seconds(at)}, tz, hhmm(at + offset), hhmm(at + offset - 60)};
}

std::string cardPattern(DaemonRun& daemon) {
    return json::value_to<std::string>(daemon.boardState().at("usb_relay_cards").as_array().at(0).at("pattern"));
}

std::vector<std::string> latched(DaemonRun& daemon) {
    std::vector<std::string> patterns;
    for (const json::object& e : eventsOf(daemon.trace(), "usb_latch"))
        patterns.push_back(json::value_to<std::string>(e.at("pattern")));
    return patterns;
}

DaemonOptions scheduled(const Boundary& b, json::object entry) {
    DaemonOptions options;
    options.environment.emplace_back("TZ", b.tz);
    options.config["clock_sync"] = "trust";
    options.config["schedules"] = json::array{std::move(entry)};
    return options;
}

TEST_F(DaemonTest, AScheduleSwitchesACardRelayOnAtItsMinute) {
    const Boundary b = boundaryIn(std::chrono::seconds(6));
    daemon.start(scheduled(b, {{"id", 3}, {"on", b.minute}, {"days", json::array{1, 2, 3, 4, 5, 6, 7}}}));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_NE(daemon.stdoutText().find("[⏰] Zeitpläne laufen ab " + b.before + " Ortszeit (UTC+00:00:"),
              std::string::npos)
        << "started after the boundary: " << daemon.stdoutText();
    EXPECT_EQ(cardPattern(daemon), "00000000");

    ASSERT_TRUE(daemon.waitForStdout("[⏰] Zeitplan: Relais ID 3 um " + b.minute + " eingeschaltet\n", 15s))
        << daemon.stdoutText();
    EXPECT_GE(std::chrono::system_clock::now(), b.at);
    const std::string on = cardPattern(daemon);
    EXPECT_NE(on, "00000000");
    EXPECT_EQ(latched(daemon), (std::vector<std::string>{"00000000", on}));
    const json::value status = json::parse(daemon.curl("/api/status").out);
    for (const json::value& relay : status.at("relais").as_array())
        EXPECT_EQ(relay.at("state").as_bool(), relay.at("id").as_int64() == 3) << relay;
}

TEST_F(DaemonTest, AScheduleSwitchesACardRelayOffAtItsMinute) {
    const Boundary b = boundaryIn(std::chrono::seconds(6));
    daemon.start(scheduled(b, {{"id", 3}, {"off", b.minute}}));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    const std::string on = cardPattern(daemon);
    ASSERT_NE(on, "00000000");

    ASSERT_TRUE(daemon.waitForStdout("[⏰] Zeitplan: Relais ID 3 um " + b.minute + " ausgeschaltet\n", 15s))
        << daemon.stdoutText();
    EXPECT_EQ(cardPattern(daemon), "00000000");
    EXPECT_EQ(latched(daemon), (std::vector<std::string>{"00000000", on, "00000000"}));
}

// Without a synchronised clock the schedules wait; the file systemd-
// timesyncd would create starts them, and what was due before runs not.
TEST_F(DaemonTest, SchedulesWaitForASynchronisedClock) {
    const Boundary b = boundaryIn(std::chrono::seconds(4));
    DaemonOptions options = scheduled(b, {{"id", 3}, {"on", b.minute}});
    const std::filesystem::path flag = daemon.scratchDir() / "synchronized";
    options.config["clock_sync"] = "timesyncd";
    options.config["clock_sync_file"] = flag.string();
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_TRUE(daemon.waitForStdout("[⏰] Systemuhr nicht synchronisiert: Zeitpläne warten, bis sie es ist\n"))
        << daemon.stdoutText();

    // The minute of the entry comes and goes while the clock is not trusted.
    ASSERT_TRUE(daemon.waitFor([&] { return std::chrono::system_clock::now() > b.at + 1s; }, 15s));
    std::ofstream(flag).put('\n');
    ASSERT_TRUE(
        daemon.waitForStdout("[⏰] Systemuhr synchronisiert: Zeitpläne laufen ab " + b.minute + " Ortszeit (UTC+00:00:"))
        << daemon.stdoutText();
    EXPECT_EQ(daemon.stdoutText().find("[⏰] Zeitplan:"), std::string::npos) << daemon.stdoutText();
    EXPECT_EQ(cardPattern(daemon), "00000000");
    EXPECT_EQ(latched(daemon), std::vector<std::string>{"00000000"});
}

void writeConfig(const DaemonRun& run, json::object config) {
    config["web_port"] = ":" + std::to_string(run.port());
    std::ofstream(run.workDir() / "config.json") << json::serialize(config);
}

// A reload brings schedules to a daemon that had none; a faulty one is
// refused as a whole first.
TEST_F(DaemonTest, AReloadAppliesSchedules) {
    const Boundary b = boundaryIn(std::chrono::seconds(6));
    DaemonOptions options = scheduled(b, {});
    options.config.erase("schedules");
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    json::object config = options.config;
    config["schedules"] = json::array{json::object{{"id", 4}, {"on", "7:00"}}};
    writeConfig(daemon, config);
    daemon.sendSignal(SIGHUP);
    ASSERT_TRUE(
        daemon.waitForStdout("[❌] Neu laden abgelehnt, die laufende Konfiguration bleibt: Fehler beim Parsen "
                             "der config.json: \"schedules\": Element 1: \"on\" \"7:00\" ist keine Uhrzeit "
                             "(HH:MM, 00:00 bis 23:59)\n"))
        << daemon.stdoutText();

    config["schedules"] = json::array{json::object{{"id", 4}, {"on", b.minute}}};
    writeConfig(daemon, config);
    daemon.sendSignal(SIGHUP);
    ASSERT_TRUE(daemon.waitForStdout("[✅] Konfiguration neu geladen.\n")) << daemon.stdoutText();
    ASSERT_TRUE(daemon.waitForStdout("[⏰] Zeitplan: Relais ID 4 um " + b.minute + " eingeschaltet\n", 15s))
        << daemon.stdoutText();
    EXPECT_NE(cardPattern(daemon), "00000000");
}

TEST(SchedulesE2E, AFaultyScheduleStopsTheStart) {
    DaemonOptions options;
    options.config["schedules"] = json::array{json::object{{"id", 3}, {"on", "18:00"}, {"days", json::array{}}}};
    options.waitUntilListening = false;
    DaemonRun run;
    run.start(options);
    EXPECT_EQ(run.waitForExit(), 1);
    EXPECT_NE(run.stderrText().find(" Fehler beim Parsen der config.json: \"schedules\": Element 1: \"days\" ist "
                                    "leer (weglassen heißt: jeden Tag)"),
              std::string::npos)
        << run.stderrText();
}

}  // namespace
}  // namespace relaisd::e2e
