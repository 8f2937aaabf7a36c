// The emulated board on its own: a probe program drives each device under
// emuboard, and the trace and the probe's output show what the board did.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A missing file leaves the stream failed and yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Result of one run: exit status (-1 if the shell did not exit normally), combined stdout and
// stderr, and each trace line parsed as a JSON object.
struct BoardRun {
    int status = -1;
    std::string out;
    std::vector<json::object> trace;
    // Keeps the trace events whose event field equals KIND, in trace order.
    std::vector<json::object> events(const std::string& kind) const {
        std::vector<json::object> found;
        for (auto& e : trace)
            if (e.at("event").as_string() == kind) found.push_back(e);
        return found;
    }
};

class Emuboard : public ::testing::Test {
protected:
    // Each test gets a fresh mkdtemp directory; its tmp subdirectory becomes emuboard's TMPDIR so
    // TearDown can check that no testbed is left in it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "emuboard-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "tmp");
    }
    void TearDown() override {
        // No testbed may be left behind.
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        fs::remove_all(dir);
    }

    // Runs "emuboard -- sh -c SCRIPT" where $P is the probe; LAUNCHER, a
    // shell command line, runs emuboard as "$0" "$@" in its own process.
    BoardRun run(const std::string& board, const std::string& script, const std::string& launcher = "") {
        std::ofstream(dir / "board.json") << board;
        // The script is pasted inside single quotes, so test scripts use none; timeout 30 bounds a
        // stuck run and both output streams land in out.txt.
        std::string command = "cd '" + dir.string() + "' && TMPDIR='" + (dir / "tmp").string() +
                              "' ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 P='" + EMUBOARD_PROBE +
                              "' timeout 30 " + launcher + " '" + EMUBOARD_BIN +
                              "' --board board.json --trace trace.jsonl --state state.json -- sh -c '" + script +
                              "' > out.txt 2>&1";
        BoardRun result;
        int status = std::system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(dir / "out.txt");
        std::istringstream lines(readFile(dir / "trace.jsonl"));
        // json::parse throws on a malformed line and as_object on a non-object, so each trace line
        // must be one JSON object.
        for (std::string line; std::getline(lines, line);) result.trace.push_back(json::parse(line).as_object());
        return result;
    }

    fs::path dir;
};

// Board with I2C bus 1 holding one converter at address 72 with four inputs, two GPIO chips, and
// CARD as the sole relay card entry; an empty CARD gives no cards. BUSFAULT is raw JSON, so a
// string needs its own quotes.
std::string boardWith(const std::string& card, const std::string& busFault = "null") {
    return R"({"i2c_buses":[{"number":1,"fault":)" + busFault +
           R"(,"ads1115":[{"address":72,"inputs":[{"volts":1.0},-20,{"volts":5.0},{"volts":-0.5}]}]}],
 "gpio_chips":[{"name":"gpiochip0","label":"pinctrl-bcm2835","base":0,"lines":["ID_SDA","","GPIO2","GPIO3"]},
               {"name":"gpiochip1","label":"expander","base":504,"lines":["GPIO3","LED"]}],
 "usb_relay_cards":[)" + card + "]}";
}

TEST_F(Emuboard, ConverterAnswersEachInputAsRawCode) {
    // 1 V = 8000 codes of 125 uV; a raw input reads back as given; 5 V clamps; an
    // absent address is not acknowledged.
    BoardRun r = run(boardWith(""), "$P i2c 1 72 4; $P i2c 1 72 5; $P i2c 1 72 6; $P i2c 1 72 7; $P i2c 1 73 4");
    EXPECT_EQ(r.out, "code 8000\ncode -20\ncode 32767\ncode -4000\nwrite ENXIO\n");
    auto i2c = r.events("i2c");
    // Each conversion traces two events (config write, then pointer write with its read) and the
    // absent address one: 4 × 2 + 1 = 9. Mux 4 gives the config word 0x8383 | 4 << 12 | 0x60 =
    // 0xc3e3.
    ASSERT_EQ(i2c.size(), 9u);
    EXPECT_EQ(i2c[0].at("write").as_string(), "01c3e3");
    EXPECT_EQ(i2c[1].at("write").as_string(), "00");
    // 0x1f40 is 8000, the code for 1 V.
    EXPECT_EQ(i2c[1].at("read").as_string(), "1f40");
    EXPECT_EQ(i2c[8].at("result").as_string(), "ENXIO");
}

TEST_F(Emuboard, BusFaults) {
    // eio fails the transfer, while access_denied already fails the open of the bus node.
    EXPECT_EQ(run(boardWith("", "\"eio\""), "$P i2c 1 72 4").out, "write EIO\n");
    EXPECT_EQ(run(boardWith("", "\"access_denied\""), "$P i2c 1 72 4").out, "open EACCES\n");
}

TEST_F(Emuboard, RelayCardLatchesShiftedPattern) {
    BoardRun r = run(boardWith(R"({"fault":null})"), "$P usb 129; $P usb 2");
    auto latches = r.events("usb_latch");
    ASSERT_EQ(latches.size(), 2u);
    // 129 is 0b10000001; the second run shifts in eight new bits, so nothing of the first pattern
    // survives into the second latch.
    EXPECT_EQ(latches[0].at("pattern").as_string(), "10000001");
    EXPECT_EQ(latches[1].at("pattern").as_string(), "00000010");
    EXPECT_EQ(latches[1].at("value").as_int64(), 2);
    // Each probe run sends 28 packets (one reset, three per bit for eight bits, three for the
    // latch), so two runs give 56.
    EXPECT_EQ(r.events("usb_packet").size(), 56u);
    json::object state = json::parse(readFile(dir / "state.json")).as_object();
    // The state file keeps the last latched pattern.
    EXPECT_EQ(state.at("usb_relay_cards").as_array()[0].as_object().at("pattern").as_string(), "00000010");
}

TEST_F(Emuboard, RelayCardFaults) {
    struct Case {
        const char* fault;
        const char* expectOut;  // a line the probe must print
        const char* status;     // status of the faulty packet in the trace ("" for none)
    } cases[] = {
        {R"("kernel_driver")", "claim ok", ""},
        {R"({"stall_at":2})", "packet LIBUSB_ERROR_PIPE", "stall"},
        {R"({"hang_at":28})", "packet LIBUSB_ERROR_TIMEOUT", "held"},
        {R"({"gone_at":3})", "packet LIBUSB_ERROR_NO_DEVICE", "gone"},
        {R"("access_denied")", "no card", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A 200 ms timeout lets a held packet end as LIBUSB_ERROR_TIMEOUT instead of waiting
        // without limit.
        BoardRun r = run(boardWith(std::string(R"({"fault":)") + c.fault + "}"), "$P usb 1 200");
        EXPECT_NE(r.out.find(c.expectOut), std::string::npos) << r.out;
        // An empty status skips the trace check for that case.
        if (*c.status) {
            bool seen = false;
            for (auto& p : r.events("usb_packet")) seen |= p.at("status").as_string() == c.status;
            EXPECT_TRUE(seen);
        }
    }
    // The bound kernel driver is detached for the update and bound again after it.
    BoardRun r = run(boardWith(R"({"fault":"kernel_driver"})"), "$P usb 1");
    auto driver = r.events("usb_driver");
    ASSERT_EQ(driver.size(), 2u);
    EXPECT_EQ(driver[0].at("action").as_string(), "detach");
    EXPECT_EQ(driver[1].at("action").as_string(), "attach");
    // A held packet is cancelled by the client and never applied.
    BoardRun hang = run(boardWith(R"({"fault":{"hang_at":28}})"), "$P usb 1 200");
    EXPECT_EQ(hang.events("usb_discard").size(), 1u);
}

TEST_F(Emuboard, GpioCharacterDeviceDrivesNamedLines) {
    BoardRun r = run(boardWith(""), "$P gpio /dev/gpiochip0 2 0 1 0; $P gpio /dev/gpiochip1 0 1; $P gpio /dev/gpiochip0 2 1");
    EXPECT_EQ(r.out, "name GPIO2\nname GPIO3\nname GPIO2\n");
    auto gpio = r.events("gpio");
    // The first probe drives offset 2 with three levels and the others one each: 3 + 1 + 1 = 5
    // events, so gpio[3] is gpiochip1 offset 0, number 504 + 0.
    ASSERT_EQ(gpio.size(), 5u);
    EXPECT_EQ(gpio[0].at("level").as_int64(), 0);
    EXPECT_EQ(gpio[1].at("level").as_int64(), 1);
    EXPECT_EQ(gpio[3].at("chip").as_string(), "gpiochip1");
    EXPECT_EQ(gpio[3].at("number").as_int64(), 504);
    EXPECT_EQ(gpio[4].at("changed").as_bool(), true);  // released and requested again
}

TEST_F(Emuboard, GpioSysfsRecordsDirectionAndValue) {
    std::string board = boardWith("");
    // Inserting before the closing brace adds gpio_interface as a top-level board key.
    board.insert(board.size() - 1, R"(,"gpio_interface":"sysfs")");
    BoardRun r = run(board, "test -e /dev/gpiochip0 && echo chardev; cat /sys/class/gpio/gpiochip504/base; "
                       "$P sysfs 505 0 1 0");
    // No chardev line: with the sysfs interface /dev/gpiochip0 does not exist.
    EXPECT_EQ(r.out, "504\ndone\n");
    auto gpio = r.events("gpio");
    // 505 is base 504 plus offset 1, the line named LED; direction low, then values 1 and 0, give
    // three events.
    ASSERT_EQ(gpio.size(), 3u);
    EXPECT_EQ(gpio[0].at("name").as_string(), "LED");
    EXPECT_EQ(gpio[1].at("level").as_int64(), 1);
    EXPECT_EQ(gpio[2].at("level").as_int64(), 0);
}

TEST_F(Emuboard, ExitStatusAndSignals) {
    EXPECT_EQ(run(boardWith(""), "exit 3").status, 3);
    // A command ended by SIGTERM is expected as status 128 + 15.
    EXPECT_EQ(run(boardWith(""), "kill -TERM $$").status, 128 + 15);
}

// A service manager's notify socket and watchdog reach the command only when
// they were meant for it, not when systemd started emuboard itself.
TEST_F(Emuboard, ServiceManagerVariablesMeantForEmuboardStayWithIt) {
    // Where WATCHDOG_PID or SYSTEMD_EXEC_PID names emuboard, nothing is expected to reach the
    // command; with no PID, or PID 1, the variables are expected to pass through.
    struct Case {
        const char* exports;  // $$ is emuboard's process ID
        const char* seen;
    } cases[] = {
        {"NOTIFY_SOCKET=/run/n WATCHDOG_USEC=30000000 WATCHDOG_PID=$$ SYSTEMD_EXEC_PID=$$", ""},
        {"NOTIFY_SOCKET=/run/n SYSTEMD_EXEC_PID=$$", ""},
        {"NOTIFY_SOCKET=/run/n WATCHDOG_USEC=30000000 WATCHDOG_PID=$$", ""},
        {"NOTIFY_SOCKET=/run/n WATCHDOG_USEC=200000", "NOTIFY_SOCKET=/run/n\nWATCHDOG_USEC=200000\n"},
        {"NOTIFY_SOCKET=/run/n WATCHDOG_USEC=200000 WATCHDOG_PID=1 SYSTEMD_EXEC_PID=1",
         "NOTIFY_SOCKET=/run/n\nWATCHDOG_PID=1\nWATCHDOG_USEC=200000\n"},
    };
    for (const Case& c : cases) {
        // The launcher exports and then execs emuboard, so $$ expands to the PID emuboard runs
        // under.
        std::string launcher = std::string("sh -c 'export ") + c.exports + "; exec \"$0\" \"$@\"'";
        // grep keeps only NOTIFY_SOCKET and WATCHDOG_ variables, so SYSTEMD_EXEC_PID never shows;
        // sort fixes the compared order.
        BoardRun r = run(boardWith(""), R"sh(env | grep -E "^(NOTIFY_SOCKET|WATCHDOG_)" | sort)sh", launcher);
        EXPECT_EQ(r.out, c.seen) << c.exports;
    }
}

}  // namespace
