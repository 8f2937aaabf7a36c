// The default page in headless Chromium against the real daemon on the
// emulated board, over TLS: page_test.mjs clicks through the page and checks
// what it shows; this test starts the daemon, runs the script and checks what
// the board was left with. Screenshots land in the build tree's artifacts/.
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

TEST_F(DaemonTest, DefaultPageInHeadlessChromium) {
    if (!executable(chromiumPath())) GTEST_SKIP() << "no Chromium at " << chromiumPath() << " (Debian package chromium)";
    if (!nodeInPath()) GTEST_SKIP() << "no node in PATH";
    if (!fs::exists(browserDir / "node_modules/playwright-core/package.json"))
        GTEST_SKIP() << "playwright-core not installed: npm ci --prefix " << browserDir.string();

    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    std::error_code ignored;
    fs::remove_all(artifactsDir, ignored);
    fs::create_directories(daemon.scratchDir() / "home");
    // The browser's profile and everything else it writes stay in the scratch directory.
    CommandResult r = daemon.run({"env", "TMPDIR=" + (daemon.scratchDir() / "tmp").string(),
                                  "HOME=" + (daemon.scratchDir() / "home").string(), "node",
                                  (browserDir / "page_test.mjs").string(), "--url", daemon.url("/"),
                                  "--control", (daemon.scratchDir() / "control").string(), "--trace",
                                  (daemon.scratchDir() / "trace.jsonl").string(), "--artifacts",
                                  artifactsDir.string(), "--chromium", chromiumPath().string(), "--time-limit",
                                  "95"},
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

}  // namespace
}  // namespace relaisd::e2e
