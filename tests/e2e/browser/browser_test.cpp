// The default page in headless Chromium against the real daemon on the
// emulated board, over TLS: page_test.mjs clicks through the page and checks
// what it shows; this test starts the daemon, runs the script and checks what
// the board was left with. Screenshots land in the build tree's artifacts/.
// access_test.mjs: a foreign page cannot switch; the optional login and its
// roles. states_test.mjs: failed reads and a failing event stream.
// automation_test.mjs: guards, the next schedule and the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path browserDir = RELAISD_BROWSER_DIR;
const fs::path artifactsDir = RELAISD_BROWSER_ARTIFACTS;

fs::path chromiumPath() {
    const char* chosen = std::getenv("RELAISD_CHROMIUM");
    return chosen && *chosen ? fs::path(chosen) : fs::path("/usr/bin/chromium");
}

bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0 && fs::is_regular_file(file); }

bool nodeInPath() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && executable(fs::path(dir) / "node")) return true;
    return false;
}

std::string cardPattern(const json::object& state) {
    const json::array& cards = state.at("usb_relay_cards").as_array();
    return cards.empty() ? "" : std::string(cards.at(0).at("pattern").as_string());
}

std::optional<int64_t> lineLevel(const json::object& state, std::string_view name) {
    for (const json::value& line : state.at("gpio_lines").as_array())
        if (line.at("name").as_string() == name) return line.at("level").to_number<int64_t>();
    return std::nullopt;
}

// Empty when the browser test can run here, else why not.
std::string missingBrowser() {
    if (!executable(chromiumPath())) return "no Chromium at " + chromiumPath().string() + " (Debian package chromium)";
    if (!nodeInPath()) return "no node in PATH";
    if (!fs::exists(browserDir / "node_modules/playwright-core/package.json"))
        return "playwright-core not installed: npm ci --prefix " + browserDir.string();
    return "";
}

// Runs a script of this directory with node; the browser's profile and
// everything else it writes stay in the scratch directory.
CommandResult runNode(const DaemonRun& daemon, const std::string& script, const std::vector<std::string>& args,
                      std::chrono::seconds limit) {
    fs::create_directories(daemon.scratchDir() / "home");
    std::vector<std::string> argv = {"env", "TMPDIR=" + (daemon.scratchDir() / "tmp").string(),
                                     "HOME=" + (daemon.scratchDir() / "home").string(), "node",
                                     (browserDir / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon.run(argv, limit);
}

TEST_F(DaemonTest, DefaultPageInHeadlessChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;

    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    std::error_code ignored;
    fs::remove_all(artifactsDir, ignored);
    CommandResult r = runNode(daemon, "page_test.mjs",
                              {"--url", daemon.url("/"), "--control", (daemon.scratchDir() / "control").string(),
                               "--trace", (daemon.scratchDir() / "trace.jsonl").string(), "--artifacts",
                               artifactsDir.string(), "--chromium", chromiumPath().string(), "--time-limit", "95"},
                              std::chrono::seconds(100));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;  // the steps that passed
    EXPECT_TRUE(fs::exists(artifactsDir / "desktop.png"));
    EXPECT_TRUE(fs::exists(artifactsDir / "phone.png"));

    // What the clicks left on the board: relay 7 on (the phone switched it
    // last), the main switch off, and the reserve relay (bit 6) never latched.
    daemon.control("state");
    ASSERT_TRUE(daemon.waitFor([&] {
        json::object state = daemon.boardState();
        return state.contains("usb_relay_cards") && cardPattern(state) == "00100000";
    })) << json::serialize(daemon.boardState());
    EXPECT_EQ(lineLevel(daemon.boardState(), "GPIO17"), 0);
    for (const json::object& latch : eventsOf(daemon.trace(), "usb_latch"))
        EXPECT_EQ(latch.at("value").to_number<int64_t>() & 0x40, 0) << json::serialize(latch);
}

// A page of another origin tries the toggles a browser sends without asking
// (an image, a no-cors fetch): refused, nothing switched; the daemon's own
// page still switches.
TEST_F(DaemonTest, ForeignPageCannotSwitchInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r = runNode(daemon, "access_test.mjs",
                              {"--mode", "foreign", "--url", daemon.url("/"), "--trace",
                               (daemon.scratchDir() / "trace.jsonl").string(), "--chromium", chromiumPath().string(),
                               "--time-limit", "80"},
                              std::chrono::seconds(85));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
    EXPECT_EQ(lineLevel(daemon.boardState(), "GPIO17"), 0) << "the main switch stayed off";
}

TEST_F(DaemonTest, LoginInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    CommandResult hash = daemon.run({"openssl", "passwd", "-6", "Geheim 1"});
    ASSERT_EQ(hash.exitStatus, 0) << hash.err;
    hash.out.pop_back();  // its line feed
    DaemonOptions options;
    options.config["web_users"] = json::array{json::object{{"name", "anna"}, {"password_hash", hash.out}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r = runNode(daemon, "access_test.mjs",
                              {"--mode", "login", "--url", daemon.url("/"), "--trace",
                               (daemon.scratchDir() / "trace.jsonl").string(), "--user", "anna", "--password",
                               "Geheim 1", "--chromium", chromiumPath().string(), "--time-limit", "80"},
                              std::chrono::seconds(85));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
}

// A failed read, gaps in the history, the time axis, and a stream that
// fails and comes back (states_test.mjs).
TEST_F(DaemonTest, FailuresShownTruthfullyInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r = runNode(daemon, "states_test.mjs",
                              {"--url", daemon.url("/"), "--control", (daemon.scratchDir() / "control").string(),
                               "--chromium", chromiumPath().string(), "--time-limit", "110"},
                              std::chrono::seconds(115));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
}

// The page opened as https://name:password@host/, a user who may not
// switch, and the reason of a refused toggle (access_test.mjs).
TEST_F(DaemonTest, CredentialsInTheAddressAndReadOnlyUserInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    CommandResult annaHash = daemon.run({"openssl", "passwd", "-6", "Geheim 1"});
    CommandResult gastHash = daemon.run({"openssl", "passwd", "-6", "gast"});
    ASSERT_EQ(annaHash.exitStatus, 0) << annaHash.err;
    ASSERT_EQ(gastHash.exitStatus, 0) << gastHash.err;
    annaHash.out.pop_back();  // their line feeds
    gastHash.out.pop_back();
    DaemonOptions options;
    options.config["web_users"] =
        json::array{json::object{{"name", "anna"}, {"password_hash", annaHash.out}},
                    json::object{{"name", "gast"}, {"password_hash", gastHash.out}, {"may_switch", false}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r =
        runNode(daemon, "access_test.mjs",
                {"--mode", "roles", "--url", daemon.url("/"), "--trace", (daemon.scratchDir() / "trace.jsonl").string(),
                 "--user", "anna", "--password", "Geheim 1", "--reader", "gast:gast", "--chromium",
                 chromiumPath().string(), "--time-limit", "80"},
                std::chrono::seconds(85));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
}

// A guard whose name is markup trips on the board and the page shows it; the
// next schedule and the journal from stand-ins (automation_test.mjs).
TEST_F(DaemonTest, GuardsScheduleAndJournalInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    DaemonOptions options;
    options.config["sample_interval_ms"] = 100;
    options.config["guards"] = json::array{json::object{{"name", "<img src=x onerror=window.boese=1>"},
                                                        {"channel", "adc1_ch0"},
                                                        {"below", 0.5},
                                                        {"for_s", 0.5},
                                                        {"release", 0.8},
                                                        {"release_for_s", 600},
                                                        {"id", 3},
                                                        {"action", "off"}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r =
        runNode(daemon, "automation_test.mjs",
                {"--mode", "guards", "--url", daemon.url("/"), "--control", (daemon.scratchDir() / "control").string(),
                 "--chromium", chromiumPath().string(), "--time-limit", "80"},
                std::chrono::seconds(85));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
}

// A toggle on the page shows up in its journal, from the daemon's own
// "journal" event.
TEST_F(DaemonTest, AToggleAppearsInTheJournalInChromium) {
    if (std::string missing = missingBrowser(); !missing.empty()) GTEST_SKIP() << missing;
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    CommandResult r = runNode(
        daemon, "automation_test.mjs",
        {"--mode", "journal", "--url", daemon.url("/"), "--chromium", chromiumPath().string(), "--time-limit", "60"},
        std::chrono::seconds(65));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << "\ndaemon:\n" << daemon.stderrText();
    std::cout << r.out;
}

}  // namespace
}  // namespace relaisd::e2e
