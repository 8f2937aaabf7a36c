// The event stream, the one sampler behind it and the history of the real
// daemon on the emulated board, over TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// One parsed Server-Sent Event. id stays 0 when the block has no "id:" line. Multiple data lines
// are concatenated without a separator.
struct Event {
    uint64_t id = 0;
    std::string type;  // empty: a status event
    std::string data;
};

// Splits a Server-Sent Events body into its events (comments skipped).
std::vector<Event> parseAllEvents(const std::string& body) {
    // Only blocks ended by a blank line ("\n\n") are parsed, so a trailing half-written event in a
    // file still being filled is ignored until it is complete.
    std::vector<Event> events;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body.find("\n\n", start);
        if (end == std::string::npos) break;
        std::istringstream block(body.substr(start, end - start));
        Event e;
        bool any = false;
        // rfind with position 0 is a prefix test. A block holding none of the three fields, such
        // as a comment line, sets no flag and is dropped.
        for (std::string line; std::getline(block, line);) {
            // stoull throws if the id is not numeric.
            if (line.rfind("id: ", 0) == 0) e.id = std::stoull(line.substr(4)), any = true;
            if (line.rfind("data: ", 0) == 0) e.data += line.substr(6), any = true;
            if (line.rfind("event: ", 0) == 0) e.type = line.substr(7), any = true;
        }
        if (any) events.push_back(e);
        // Skips the two newlines that end the block.
        start = end + 2;
    }
    return events;
}

// The status events alone.
std::vector<Event> parseEvents(const std::string& body) {
    // Status events are those without an "event:" line.
    std::vector<Event> events;
    for (Event& e : parseAllEvents(body))
        if (e.type.empty()) events.push_back(std::move(e));
    return events;
}

// Returns a relay's state from a status document; a relay that is not listed is reported as off.
bool relayOn(const std::string& document, int64_t id) {
    const json::value doc = json::parse(document);
    for (const json::value& r : doc.at("relais").as_array())
        if (r.at("id").as_int64() == id) return r.at("state").as_bool();
    return false;
}

// Starts of bus rounds in the trace: the configuration write of channel 0.
std::vector<int64_t> roundStarts(const DaemonRun& daemon) {
    // Collects the time stamps, in microseconds, of i2c writes to address 72 with bytes "01c3e3",
    // taken as the starts of sampling rounds.
    std::vector<int64_t> starts;
    for (const json::object& e : eventsOf(daemon.trace(), "i2c"))
        if (e.at("address").as_int64() == 72 && e.at("write").as_string() == "01c3e3")
            starts.push_back(e.at("t_us").as_int64());
    return starts;
}

// Parameterized by the curl flag that selects the HTTP version.
class LiveEvents : public DaemonTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LiveEvents, FirstEventAtOnceThenOneAfterEveryToggle) {
    DaemonOptions options;
    options.config["sample_interval_ms"] = 20000;  // no second round while the test runs
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    const fs::path events = daemon.scratchDir() / "events.txt";
    // -D - dumps the response headers to stdout, which become head.out, while -o writes the event
    // stream to the file; --max-time 4 ends it.
    auto subscriber = std::async(std::launch::async, [&] {
        return daemon.curl("/api/events", {GetParam(), "-N", "--max-time", "4", "-D", "-", "-o", events.string()});
    });
    // The first event arrives right after subscribing, before any toggle.
    ASSERT_TRUE(daemon.waitFor([&] { return parseEvents(readFile(events)).size() == 1; }));
    const CommandResult toggle = daemon.curl("/api/toggle?id=3", {GetParam()});
    ASSERT_TRUE(daemon.waitFor([&] { return parseEvents(readFile(events)).size() == 2; }));
    const CommandResult status = daemon.curl("/api/status", {GetParam()});  // not pushed
    const CommandResult head = subscriber.get();

    EXPECT_NE(head.out.find("200"), std::string::npos) << head.out;
    std::string lower = head.out;
    // Lower-cased because HTTP/2 header names are lower case and HTTP/1.1 ones may not be.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(lower.find("content-type: text/event-stream\r\n"), std::string::npos) << head.out;
    // A stream has no Content-Length.
    EXPECT_EQ(lower.find("content-length"), std::string::npos) << head.out;

    const std::vector<Event> got = parseEvents(readFile(events));
    ASSERT_EQ(got.size(), 2u) << readFile(events);
    // Event ids increase from one event to the next.
    EXPECT_LT(got[0].id, got[1].id);
    EXPECT_FALSE(relayOn(got[0].data, 3));
    // The toggle's event is the toggle's own answer, byte for byte.
    EXPECT_EQ(got[1].data + "\n", toggle.out);
    EXPECT_TRUE(relayOn(got[1].data, 3));
    // A later status request sees the same relays as the last pushed event.
    EXPECT_EQ(json::parse(status.out).at("relais"), json::parse(got[1].data).at("relais"));
    EXPECT_EQ(roundStarts(daemon).size(), 3u);  // the round for the subscriber, the toggle's and the status document

    // Each status event is followed by the readings event of its document.
    const std::vector<Event> all = parseAllEvents(readFile(events));
    // Two status events, each followed by its readings event, make 4.
    ASSERT_EQ(all.size(), 4u) << readFile(events);
    for (std::size_t i = 0; i < all.size(); i += 2) {
        EXPECT_EQ(all[i].type, "");
        EXPECT_EQ(all[i + 1].type, "readings");
        // All five channel readings are valid.
        EXPECT_EQ(all[i + 1].data, R"({"valid":[true,true,true,true,true]})");
    }
}

// Test names may contain only letters, digits and underscores, so the flags get readable names.
INSTANTIATE_TEST_SUITE_P(Protocols, LiveEvents, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return std::string(info.param) == "--http2" ? "Http2" : "Http11"; });

TEST_F(DaemonTest, TwoHundredSubscribersShareTheRounds) {
    constexpr int intervalMs = 250;
    DaemonOptions options;
    options.config["sample_interval_ms"] = intervalMs;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    // Two HTTP/2 connections with 100 streams each, for three seconds.
    auto listen = [&] {
        // nghttp -m 100 issues the request 100 times concurrently on one connection; timeout sends
        // SIGINT after 3 s, and 20 s bounds the whole run.
        return daemon.run({"timeout", "-s", "INT", "3", "nghttp", "-m", "100", daemon.url("/api/events")}, 20s);
    };
    auto first = std::async(std::launch::async, listen);
    auto second = std::async(std::launch::async, listen);
    // The listeners hold no worker and no share of their address: a status
    // request from the same address is answered meanwhile.
    ASSERT_TRUE(daemon.waitFor([&] { return roundStarts(daemon).size() >= 2; }));
    // -w appends the HTTP status code to the body, so it is the last three characters.
    const CommandResult status = daemon.curl("/api/status", {"--http2", "-w", "%{http_code}"});
    const std::string out = first.get().out + second.get().out;
    EXPECT_EQ(status.out.substr(status.out.size() - 3), "200") << status.out;

    const std::vector<Event> got = parseEvents(out);
    // 200 streams over 3 s at a 250 ms interval should each get at least 3 events.
    EXPECT_GE(got.size(), 200u * 3u) << "every stream gets events at the interval";
    const std::vector<int64_t> starts = roundStarts(daemon);
    ASSERT_GE(starts.size(), 3u);
    // One sampler: the rounds keep their interval whatever the subscribers.
    EXPECT_LE(starts.size(), 3000u / intervalMs + 3);
    std::vector<int64_t> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    // nth_element moves the median gap into the middle slot. A median resists the odd extra round,
    // for example the one the status request takes.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    // At least 80% of the interval: 250 ms × 1000 × 8 / 10 = 200000 µs.
    EXPECT_GE(gaps[gaps.size() / 2], intervalMs * 1000 * 8 / 10);

    // When the last one has gone, the bus stays quiet.
    const std::size_t afterwards = roundStarts(daemon).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * intervalMs));
    // Over three intervals at most one more round may start, one that was already due when the
    // listeners left.
    EXPECT_LE(roundStarts(daemon).size(), afterwards + 1);
}

class StateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        options.config["state_dir"] = dir.string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Fetches /api/history and parses it as an object; a non-object body makes as_object() throw.
    static json::object history(DaemonRun& daemon) {
        CommandResult r = daemon.curl("/api/history");
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return json::parse(r.out).as_object();
    }

    fs::path dir;
    DaemonOptions options;
};

TEST_F(StateDir, HistorySurvivesARestartAndADamagedFileIsSetAside) {
    json::object before;
    {
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        // Each status request takes a reading, so the history is not empty.
        for (int i = 0; i < 3; ++i) daemon.curl("/api/status");
        before = history(daemon);
        daemon.sendSignal(SIGTERM);  // the clean stop writes the file
        EXPECT_EQ(daemon.waitForExit(), 0);
    }
    const json::array& minutes = before.at("minutes").at("t").as_array();
    ASSERT_FALSE(minutes.empty());
    EXPECT_EQ(before.at("minutes").at("mean").at(0).at(0).to_number<double>(), 1.0);  // 1 V on channel 0, factor 1
    ASSERT_TRUE(fs::exists(dir / "history.bin"));

    {
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        const json::object after = history(daemon);  // read without taking a reading
        // The history loaded from the file equals the one saved at the stop, in both resolutions.
        EXPECT_EQ(after.at("minutes"), before.at("minutes"));
        EXPECT_EQ(after.at("recent"), before.at("recent"));
        // A history that loads cleanly prints nothing that contains "Verlauf".
        EXPECT_EQ(daemon.stdoutText().find("Verlauf"), std::string::npos) << daemon.stdoutText();
    }

    // Valid JSON, but not a history file.
    std::ofstream(dir / "history.bin", std::ios::trunc) << "{\"kein\": \"Verlauf\"}";
    {
        DaemonRun daemon;
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        const std::string path = (dir / "history.bin").string();
        EXPECT_NE(daemon.stdoutText().find("[⚠️] Verlaufsdatei " + path +
                                           " ist unbrauchbar (keine Verlaufsdatei), "
                                           "beiseitegelegt als " +
                                           path + ".damaged; Verlauf beginnt leer\n"),
                  std::string::npos)
            << daemon.stdoutText();
        EXPECT_TRUE(history(daemon).at("minutes").at("t").as_array().empty());
        // The damaged file is moved aside with its bytes unchanged, and a fresh history starts.
        EXPECT_EQ(readFile(dir / "history.bin.damaged"), "{\"kein\": \"Verlauf\"}");
        // The status document still works with the fresh history.
        EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);
    }
}

TEST_F(StateDir, AnUnusableDirectoryIsToldAtStartupAndUsedOnceItIsThere) {
    // A state directory that does not exist at startup.
    const fs::path later = dir / "later";
    options.config["state_dir"] = later.string();
    DaemonRun daemon;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    const std::string out = daemon.stdoutText();
    const std::size_t warning = out.find("[⚠️] Verlauf kann nicht gespeichert werden (state_dir): stat " +
                                         later.string() + ": No such file or directory\n");
    ASSERT_NE(warning, std::string::npos) << out;
    // The warning comes before the message that the server has started.
    EXPECT_LT(warning, out.find("Verschlüsselter HTTPS-Webserver gestartet")) << out;
    EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);

    // Not fatal, and not given up: the stop saves into the directory made meanwhile.
    fs::create_directory(later);
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_TRUE(fs::exists(later / "history.bin"));
    std::set<std::string> files;
    for (const fs::directory_entry& file : fs::directory_iterator(later)) files.insert(file.path().filename());
    // Exactly the two saved files remain in the directory.
    EXPECT_EQ(files, (std::set<std::string>{"history.bin", "journal.json"})) << "no probe and no temporary file left";
    EXPECT_EQ(daemon.stdoutText().find("Verlauf nicht gespeichert"), std::string::npos) << daemon.stdoutText();
}

TEST_F(DaemonTest, SamplingIntervalOutOfBoundsStopsAtStartup) {
    // 99 and 60001 lie just outside the allowed range of 100 to 60000.
    for (int value : {99, 60001}) {
        DaemonRun run;
        DaemonOptions options;
        options.config["sample_interval_ms"] = value;
        // The daemon never listens, so start() must not wait for it.
        options.waitUntilListening = false;
        run.start(options);
        EXPECT_EQ(run.waitForExit(20s), 1);
        EXPECT_NE(run.stderrText().find(" Fehler beim Parsen der config.json: Feld \"sample_interval_ms\": " +
                                        std::to_string(value) + " liegt außerhalb von 100 bis 60000 (Millisekunden)\n"),
                  std::string::npos)
            << run.stderrText();
        // A configuration error is reported on stderr alone.
        EXPECT_EQ(run.stdoutText(), "");
    }
}

}  // namespace
}  // namespace relaisd::e2e
