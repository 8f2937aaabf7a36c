// End-to-end fixture: runs the real relaisd binary under the emulated board
// (tools/emuboard) in a fresh scratch directory and lets a test talk to it,
// signal it and read what it did to the board.
//
// Usage in a test directory's CMakeLists.txt:
//   include(${PROJECT_SOURCE_DIR}/tests/e2e/support/RelaisdE2E.cmake)
//   relaisd_add_e2e_test(e2e_mygroup mygroup_test.cpp)
//
// In a test:
//   TEST_F(DaemonTest, ServesStatus) {
//       daemon.start();                                   // default board + config
//       ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
//       CommandResult r = daemon.curl("/api/status");
//       EXPECT_EQ(r.exitStatus, 0);
//       daemon.sendSignal(SIGTERM);
//       EXPECT_EQ(daemon.waitForExit(), 0);
//   }
//
// Everything (daemon, emuboard, testbed, scratch directory) is removed when
// the DaemonRun goes out of scope, also after a failed assertion.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relaisd::e2e {

using namespace std::chrono_literals;

// Paths baked in by relaisd_add_e2e_test.
std::filesystem::path relaisdBinary();
std::filesystem::path emuboardBinary();
std::filesystem::path gpioShimLibrary();
std::filesystem::path indexTemplate();  // the source tree's web/static/index.html

// The default board: bus 1 with ADS1115 at 72 (inputs 1.0, 2.0, 3.0, 0.5 V)
// and 73 (input 1.25 V); one chip "gpiochip0" (label "pinctrl-bcm2835",
// base 0, 54 lines named like a Raspberry Pi: "ID_SDA", "ID_SCL", "GPIO2" ...
// "GPIO27", the rest unnamed), chardev interface; one relay card, no fault.
boost::json::object defaultBoard();

// The default config.json: web_port ":${PORT}", cert.pem/key.pem, bus "1",
// addresses 72 and 73, five named channels with factor 1.0 (channel 4: 10.0),
// relays: ID 1 "Hauptschalter" on "GPIO17", IDs 2..7 card relays, ID 8
// "Reserve". "${PORT}" anywhere in a config text is replaced by the port.
boost::json::object defaultConfig();

struct DaemonOptions {
    boost::json::object board = defaultBoard();
    // config.json content; "${PORT}" is replaced by the chosen free port.
    // A string is written as is (for malformed files); an object is serialised.
    std::optional<std::string> configText;  // wins over `config` when set
    boost::json::object config = defaultConfig();
    std::optional<std::string> versionJson;  // written as version.json when set
    bool certificate = true;                 // fresh self-signed cert.pem/key.pem (openssl CLI)
    bool indexPage = true;                   // copy web/static/index.html into the working directory
    bool waitUntilListening = true;          // start() waits for a TCP connect or the exit
    // A command that runs the emulated board (and so the daemon) in front of
    // it, e.g. in a network namespace of its own; it must exec its arguments.
    std::vector<std::string> wrapper;
    // Added to (or replacing in) the daemon's environment, e.g. NOTIFY_SOCKET.
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::milliseconds startTimeout = 30s;
};

struct CommandResult {
    int exitStatus = -1;  // exit code, 128+signal when killed, -1 when it could not run or timed out
    std::string out;
    std::string err;
};

struct TraceLine {
    std::string text;           // the raw JSON line
    boost::json::object event;  // parsed; empty object when the line did not parse
};

// One daemon run. Not copyable; cleans up in its destructor.
class DaemonRun {
public:
    DaemonRun();
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Writes the files, starts "emuboard ... -- relaisd" in workDir(). With
    // waitUntilListening it returns once the port accepts a connection or the
    // process has exited (check listening()/exited()). Call once per run.
    void start(const DaemonOptions& options = {});

    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // the emulated board (the wrapper's process, which execs it)
    const std::filesystem::path& workDir() const { return workDir_; }   // the daemon's working directory
    const std::filesystem::path& scratchDir() const { return scratch_; }
    std::string url(std::string_view path = "/") const;  // "https://localhost:<port><path>"

    bool listening() const;  // a TCP connect to 127.0.0.1:<port> succeeds now
    bool exited();           // the process has ended (status kept for waitForExit)

    std::string stdoutText() const;  // everything the daemon wrote so far
    std::string stderrText() const;  // daemon's stderr plus emuboard's own messages
    std::vector<TraceLine> trace() const;

    // Polls (every 10 ms) until the predicate holds or the timeout passes.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);
    bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // Waits for a trace event for which `match` is true; returns it.
    std::optional<boost::json::object> waitForTrace(const std::function<bool(const boost::json::object&)>& match,
                                                    std::chrono::milliseconds timeout = 10s);

    // Sends a signal to the daemon (through emuboard, which forwards it).
    void sendSignal(int signal);
    // Exit status of the daemon (128+signal when killed), or nullopt on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);

    // Runs a command (argv[0] looked up in PATH) with a time limit and captures its output.
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) const;
    // curl -sk --max-time 10 [extra...] <url(path)>
    CommandResult curl(std::string_view path, const std::vector<std::string>& extra = {}) const;

    // Writes one line to emuboard's control FIFO, e.g. "set 1 72 0 3.3".
    void control(std::string_view line) const;
    // emuboard's state file (relay card patterns, line levels), parsed.
    boost::json::object boardState() const;

private:
    void cleanup();

    std::filesystem::path scratch_;
    std::filesystem::path workDir_;
    int port_ = 0;
    pid_t pid_ = -1;  // emuboard; leader of its own process group
    std::optional<int> status_;
};

// Base for TEST_F: a fresh DaemonRun per test.
class DaemonTest : public ::testing::Test {
protected:
    DaemonRun daemon;
};

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The data of every "event: <type>" in a Server-Sent Events body, in order.
std::vector<std::string> eventsOfType(const std::string& body, const std::string& type);

// Trace helpers.
bool isEvent(const boost::json::object& e, std::string_view kind);  // e["event"] == kind
std::vector<boost::json::object> eventsOf(const std::vector<TraceLine>& trace, std::string_view kind);

}  // namespace relaisd::e2e
