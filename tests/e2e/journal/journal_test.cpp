// The journal on the emulated board: relay 1 is the main switch, 2..7 card
// relays (exclusive mode), 8 "Reserve".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Fetches /api/journal with an optional query string and extra curl arguments, and returns the
// "entries" array of the parsed body. It checks only curl's exit status, so a body without
// "entries" makes at() throw instead of failing softly.
json::array journalOf(DaemonRun& daemon, const std::vector<std::string>& extra = {}, std::string_view query = "") {
    CommandResult r = daemon.curl("/api/journal" + std::string(query), extra);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    json::value doc = json::parse(r.out);
    return doc.at("entries").as_array();
}

// "<id> on|off <cause>" per entry, newest first.
std::vector<std::string> summary(const json::array& entries) {
    // The id is the relay's id, not an entry number, as the expectations show: relay 5 switched
    // off by its pulse gives "5 off pulse".
    std::vector<std::string> out;
    for (const json::value& e : entries) {
        out.push_back(std::to_string(e.at("id").as_int64()) + (e.at("on").as_bool() ? " on " : " off ") +
                      std::string(e.at("cause").as_string()));
    }
    return out;
}

// The daemon may record the client as an IPv4 or an IPv6 loopback address, so both are accepted.
bool isLoopback(const json::value& client) { return client == "127.0.0.1" || client == "::1"; }

TEST_F(DaemonTest, ToggleWithLoginRecordsUserAndClientAndTheJournalAnswersOverBothProtocols) {
    // openssl passwd -6 produces a SHA-512 crypt hash of the password, the form put into
    // "password_hash".
    CommandResult hash = daemon.run({"openssl", "passwd", "-6", "geheim"});
    ASSERT_EQ(hash.exitStatus, 0) << hash.err;
    // Drops the newline openssl prints after the hash; otherwise it would become part of the
    // configured hash.
    hash.out.pop_back();
    DaemonOptions options;
    options.config["web_users"] = json::array{json::object{{"name", "anna"}, {"password_hash", hash.out}}};
    // The array is copied here, so the changed copy has to be written back into the config below.
    json::array relais = options.config["relais_pins"].as_array();
    for (json::value& r : relais)
        if (r.as_object()["id"].as_int64() == 5) r.as_object()["pulse_s"] = 0.3;
    options.config["relais_pins"] = relais;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Credentials for anna, reused as extra curl arguments in the requests that follow.
    const std::vector<std::string> anna = {"-u", "anna:geheim"};

    // Same login rule as the status document.
    EXPECT_EQ(daemon.curl("/api/journal", {"-o", "/dev/null", "-w", "%{http_code}"}).out, "401");

    // Only curl's exit status is checked; the answer body is discarded.
    auto toggle = [&](int id) {
        EXPECT_EQ(
            daemon.curl("/api/toggle?id=" + std::to_string(id), {"-u", "anna:geheim", "-o", "/dev/null"}).exitStatus,
            0);
    };
    toggle(3);
    toggle(4);  // exclusive mode turns 3 off: recorded with the same cause
    toggle(8);  // reserve: refused, nothing recorded
    toggle(5);  // its pulse turns it off again after 0.3 s and turns 4 off now
    // Waiting for the pulse message ensures the pulse's off entry exists before the journal is
    // read.
    ASSERT_TRUE(daemon.waitForStdout("[⏱️] Impulszeit abgelaufen: Relais ID 5 nach 0.3 s ausgeschaltet\n"))
        << daemon.stdoutText();

    // The journal checks run once per HTTP version.
    for (const char* protocol : {"--http1.1", "--http2"}) {
        std::vector<std::string> extra = anna;
        extra.emplace_back(protocol);
        const json::array all = journalOf(daemon, extra);
        // Traced oldest to newest: the startup entry, 3 on, 4 on, then 3 off, with 8 refused and
        // left out, then 5 on, then 4 off, then the pulse's 5 off. The exclusive switch-off is
        // recorded after the switch-on that caused it.
        EXPECT_EQ(summary(all), (std::vector<std::string>{"5 off pulse", "4 off web", "5 on web", "3 off web",
                                                          "4 on web", "3 on web", "1 off startup"}))
            << protocol;
        // Asserted before indexing up to all[6].
        ASSERT_EQ(all.size(), 7u);
        EXPECT_EQ(all[0].at("pulse_s"), 0.3);
        // all[1] is "4 off web": it was switched off by exclusive mode, yet it still carries the
        // user and client of the request that caused it.
        EXPECT_EQ(all[1].at("user"), "anna");
        EXPECT_TRUE(isLoopback(all[1].at("client"))) << all[1];
        EXPECT_EQ(all[6].at("name"), "Hauptschalter");
        // Newest first, so the first entry's timestamp is never below the last one's.
        EXPECT_GE(all[0].at("unix_ms").as_int64(), all[6].at("unix_ms").as_int64());
        EXPECT_EQ(all[0].at("time").as_string().size(), 25u) << all[0];

        // limit=2 keeps only the two newest entries.
        EXPECT_EQ(summary(journalOf(daemon, extra, "?limit=2")),
                  (std::vector<std::string>{"5 off pulse", "4 off web"}));
        // extra is a fresh copy on each pass, so these options do not leak into the other
        // protocol's requests. They discard the body and print only the status code.
        extra.insert(extra.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
        // A limit of zero is rejected with 400.
        EXPECT_EQ(daemon.curl("/api/journal?limit=0", extra).out, "400") << protocol;
    }

    // A pulse_s is set: the switchings by cause, every cause listed.
    const std::string metrics = daemon.curl("/metrics", anna).out;
    // Counts from the trace above: web is 5 (3 on, 4 on, 3 off, 5 on, 4 off), pulse is 1 and
    // startup is 1. Schedule and stop appear with 0.
    for (const char* line :
         {"relaisd_relay_switchings_total{cause=\"web\"} 5\n", "relaisd_relay_switchings_total{cause=\"pulse\"} 1\n",
          "relaisd_relay_switchings_total{cause=\"startup\"} 1\n",
          "relaisd_relay_switchings_total{cause=\"schedule\"} 0\n",
          "relaisd_relay_switchings_total{cause=\"stop\"} 0\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // Web toggles print nothing new.
    EXPECT_EQ(daemon.stdoutText().find("Journal"), std::string::npos) << daemon.stdoutText();

    // The pulse timer's thread blocks the stop signals too: SIGTERM takes the stop path.
    daemon.sendSignal(SIGTERM);
    // Exit status 0 shows the stop path ran to completion.
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_NE(daemon.stdoutText().find("[⚠️] Programm-Abbruch erkannt!"), std::string::npos) << daemon.stdoutText();
}

TEST_F(DaemonTest, WithoutAutomationKeysMetricsShowNoSwitchings) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Toggles the main switch without passing any login option.
    daemon.curl("/api/toggle?id=1");
    // Without pulse_s or other automation keys the journal still records the toggle, but the
    // metrics carry no switching counter at all.
    EXPECT_EQ(summary(journalOf(daemon)), (std::vector<std::string>{"1 on web", "1 off startup"}));
    EXPECT_EQ(daemon.curl("/metrics").out.find("relaisd_relay_switchings_total"), std::string::npos);
}

// The stream carries the journal only where relays switch on their own;
// without those keys it stays as it always was, a toggle included.
TEST_F(DaemonTest, TheStreamCarriesTheJournalOnlyWhenRelaysSwitchOnTheirOwn) {
    // Runs once without and once with a pulse_s, each time with a fresh daemon of its own.
    for (const bool pulses : {false, true}) {
        SCOPED_TRACE(pulses ? "with a pulse_s" : "without automation keys");
        DaemonRun run;
        DaemonOptions options;
        if (pulses) {
            // Here the pins are changed in place through a reference into the config, so nothing
            // needs writing back. 60 s keeps the pulse from expiring within the 3 s stream.
            for (json::value& r : options.config["relais_pins"].as_array())
                if (r.as_object()["id"].as_int64() == 5) r.as_object()["pulse_s"] = 60;
        }
        run.start(options);
        ASSERT_TRUE(run.listening()) << run.stderrText();
        const fs::path events = run.scratchDir() / "events.txt";
        // curl runs in the background; -N turns off its buffering so events reach the file as they
        // arrive, and --max-time 3 ends the subscription.
        auto subscriber = std::async(std::launch::async, [&] {
            return run.curl("/api/events", {"-N", "--max-time", "3", "-o", events.string()});
        });
        // Waiting for the first event makes sure the subscription is live before the toggle;
        // otherwise the toggle could come before the subscriber.
        ASSERT_TRUE(run.waitFor([&] { return readFile(events).find("id: 1\n") != std::string::npos; }));
        ASSERT_EQ(run.curl("/api/toggle?id=5").exitStatus, 0);
        if (pulses) {
            ASSERT_TRUE(run.waitFor([&] { return !eventsOfType(readFile(events), "journal").empty(); }))
                << readFile(events);
            // The latest journal event holds the whole journal, newest first.
            const json::value doc = json::parse(eventsOfType(readFile(events), "journal").back());
            EXPECT_EQ(summary(doc.at("entries").as_array()), (std::vector<std::string>{"5 on web", "1 off startup"}));
        }
        // Blocks until curl ends at its 3 s limit, so the file is complete afterwards.
        subscriber.get();
        const std::string body = readFile(events);
        EXPECT_NE(body.find("id: 2\n"), std::string::npos) << body;  // the toggle's status event
        if (!pulses) {
            EXPECT_TRUE(eventsOfType(body, "journal").empty()) << body;
        }
    }
}

// Each test gets its own state directory. mkdtemp replaces the XXXXXX in the string's buffer,
// which is then taken as the path.
class StateDirJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        options.config["state_dir"] = dir.string();
    }
    // Removes the directory with every file the daemons left in it.
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    DaemonOptions options;
};

TEST_F(StateDirJournal, KeptThroughARestartWithTheStartAndTheStop) {
    {
        // First run: toggles relays 1 and 2, then a SIGTERM stop, which records "1 off stop" and
        // writes the journal file.
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        daemon.curl("/api/toggle?id=1");
        daemon.curl("/api/toggle?id=2");
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(), 0);
    }
    ASSERT_TRUE(fs::exists(dir / "journal.json"));
    {
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        const json::array all = journalOf(daemon);
        // Newest first: the second start's entry, the first run's stop, both toggles, then the
        // first start.
        EXPECT_EQ(summary(all),
                  (std::vector<std::string>{"1 off startup", "1 off stop", "2 on web", "1 on web", "1 off startup"}));
        // A journal that loads cleanly prints nothing that contains "Journal".
        EXPECT_EQ(daemon.stdoutText().find("Journal"), std::string::npos) << daemon.stdoutText();
    }

    // A damaged file: one line, and the journal begins with this start.
    std::ofstream(dir / "journal.json", std::ios::trunc) << "{\"entries\":[{\"cause\":";
    {
        // The truncated JSON yields one warning, and the journal then holds only this start's
        // entry.
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        const std::string path = (dir / "journal.json").string();
        EXPECT_NE(daemon.stdoutText().find("[⚠️] Journaldatei " + path + " ist unbrauchbar (kein JSON: "),
                  std::string::npos)
            << daemon.stdoutText();
        EXPECT_EQ(summary(journalOf(daemon)), (std::vector<std::string>{"1 off startup"}));
    }
}

}  // namespace
}  // namespace relaisd::e2e
