// The daemon under a service manager: the test plays systemd's side of
// $NOTIFY_SOCKET and reads the datagrams the daemon sends.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

// Plays the service manager's end of NOTIFY_SOCKET by binding a datagram Unix socket at the given
// path. The destructor closes the descriptor and removes the socket file, so a later test can bind
// the same path again. Copying is deleted because two copies would close the same descriptor and
// remove the path twice.
class NotifySocket {
  public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The value-initialised address keeps its last byte zero, so a path longer than sun_path
        // minus one is cut short but stays terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // Because of the short-circuit, bind runs only when socket succeeded. Either failure is
        // reported without stopping the test. poll then ignores the negative descriptor, so every
        // next() waits out its deadline and returns nothing.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "notify socket " << path_ << ": " << std::strerror(errno);
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        std::filesystem::remove(path_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The next datagram, or nothing when none comes within the deadline.
    std::optional<std::string> next(std::chrono::milliseconds deadline = 30s) {
        pollfd ready{fd_, POLLIN, 0};
        // poll returns the number of ready descriptors, so anything other than 1 gives nothing: 0
        // after the deadline, or -1 on error. The deadline is passed as whole milliseconds.
        if (::poll(&ready, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
        char buffer[4096];
        // One recv takes exactly one datagram. One longer than the 4096-byte buffer is cut to that
        // size.
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The environment is assigned rather than appended, so NOTIFY_SOCKET comes first and the extra
// pairs follow it. DaemonRun::start lays them over the test's own environment.
DaemonOptions underManager(const NotifySocket& socket, std::vector<std::pair<std::string, std::string>> more = {}) {
    DaemonOptions options;
    options.waitUntilListening = false;  // the datagram says when
    options.environment = {{"NOTIFY_SOCKET", socket.path().string()}};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    return options;
}

TEST_F(DaemonTest, ReadyOnceListeningAndStoppingOnTheStopPath) {
    NotifySocket manager(daemon.scratchDir() / "notify");
    daemon.start(underManager(manager));

    // An empty optional compares unequal to the string, so a datagram that never arrives fails
    // here after the 30 s default deadline.
    ASSERT_EQ(manager.next(), "READY=1") << daemon.stderrText();
    EXPECT_TRUE(daemon.listening());
    EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);

    // No watchdog asked for: the next word is the stop, nothing in between.
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(daemon.waitForExit(), 0);
    // Standard output is that of a run without a manager.
    EXPECT_EQ(daemon.stdoutText().find("READY"), std::string::npos);
}

// With "" the file is left as start wrote it, so that reload is good. With "{" the file is broken
// JSON.
TEST_F(DaemonTest, ReloadIsBracketedByReloadingAndReady) {
    NotifySocket manager(daemon.scratchDir() / "notify");
    daemon.start(underManager(manager));
    ASSERT_EQ(manager.next(), "READY=1") << daemon.stderrText();

    // A good file and a bad one: the manager hears the end of both.
    for (const char* config : {"", "{"}) {
        SCOPED_TRACE(config);
        if (*config != '\0') std::ofstream(daemon.workDir() / "config.json") << config;
        daemon.sendSignal(SIGHUP);
        std::optional<std::string> reloading = manager.next();
        ASSERT_TRUE(reloading.has_value());
        const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
        // rfind at position 0 only matches a prefix. The next check requires at least one
        // character after MONOTONIC_USEC=.
        EXPECT_EQ(reloading->rfind(prefix, 0), 0u) << *reloading;
        EXPECT_GT(reloading->size(), prefix.size());
        EXPECT_EQ(manager.next(), "READY=1");
    }
    EXPECT_FALSE(daemon.exited());
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(daemon.waitForExit(), 0);
}

TEST_F(DaemonTest, WatchdogKeptAliveWhileServing) {
    NotifySocket manager(daemon.scratchDir() / "notify");
    // 200 ms: a keep-alive every 100 ms.
    daemon.start(underManager(manager, {{"WATCHDOG_USEC", "200000"}}));

    ASSERT_EQ(manager.next(), "READY=1") << daemon.stderrText();
    // Each beat has its own full deadline, so this checks the order of the datagrams, not how
    // often they come.
    for (int beat = 0; beat < 3; ++beat) EXPECT_EQ(manager.next(), "WATCHDOG=1") << beat;
    EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);
    EXPECT_EQ(manager.next(), "WATCHDOG=1");

    daemon.sendSignal(SIGTERM);
    std::optional<std::string> word;
    // Drains keep-alives sent between SIGTERM and the stop. An empty optional also ends the loop
    // and then fails the check below.
    do word = manager.next();
    while (word == "WATCHDOG=1");
    EXPECT_EQ(word, "STOPPING=1");
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// WATCHDOG_PID names a process other than the daemon. The test therefore expects STOPPING=1
// straight after READY=1, with no WATCHDOG=1 between them.
TEST_F(DaemonTest, WatchdogMeantForAnotherProcessIsLeftAlone) {
    NotifySocket manager(daemon.scratchDir() / "notify");
    daemon.start(underManager(manager, {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}));

    ASSERT_EQ(manager.next(), "READY=1") << daemon.stderrText();
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(daemon.waitForExit(), 0);
}

}  // namespace
}  // namespace relaisd::e2e
