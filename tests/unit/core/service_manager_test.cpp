// The notify protocol as the service manager reads it: where the datagram
// goes for each form of $NOTIFY_SOCKET, and when a watchdog keep-alive is
// asked for. The daemon under a manager is tested end to end elsewhere.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/owned.h"
#include "core/service_manager.h"

namespace {

using namespace std::chrono_literals;

// Sets the variables for one test and restores the earlier values.
struct Environment {
    // Saves each variable's earlier value, or the fact that it was unset, before changing it. A
    // nullptr value unsets the variable.
    explicit Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* old = getenv(name);
            saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    // Puts every saved variable back: a variable that was unset before is unset again.
    ~Environment() {
        for (auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // Only the name pointer is kept, so names must outlive the Environment. The tests pass string
    // literals.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

// A datagram socket bound to name: a path, or '@' and an abstract name.
relaisd::FileDescriptor bindManager(const std::string& name) {
    relaisd::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading '@' becomes a NUL byte, which on Linux places the name in the abstract namespace.
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length covers exactly the name's bytes with no terminating NUL, so the abstract name is
    // just the given characters.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(socket.get().number, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    return socket;
}

std::optional<std::string> nextDatagram(const relaisd::FileDescriptor& socket) {
    pollfd ready{socket.get().number, POLLIN, 0};
    // Waits up to 2000 ms and returns nullopt on a timeout or a receive error. The test then fails
    // on its comparison instead of hanging.
    if (::poll(&ready, 1, 2000) != 1) return std::nullopt;
    char buffer[256];
    ssize_t n = ::recv(socket.get().number, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
}

TEST(ServiceManager, DatagramsReachAPathAndAnAbstractSocket) {
    const std::string path = testing::TempDir() + "relaisd-notify-" + std::to_string(getpid());
    const std::string abstract = "@relaisd-notify-test-" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        // A file left at path by an earlier run would make bind fail, so it is removed before each
        // binding.
        unlink(path.c_str());
        relaisd::FileDescriptor manager = bindManager(name);
        Environment environment({{"NOTIFY_SOCKET", name.c_str()}});
        // The three datagrams must arrive in the order they were sent, each as its own datagram.
        relaisd::notifyReady();
        relaisd::notifyWatchdog();
        relaisd::notifyStopping();
        EXPECT_EQ(nextDatagram(manager), "READY=1");
        EXPECT_EQ(nextDatagram(manager), "WATCHDOG=1");
        EXPECT_EQ(nextDatagram(manager), "STOPPING=1");
    }
    unlink(path.c_str());
}

TEST(ServiceManager, ReloadingCarriesTheMonotonicClockInTheSameDatagram) {
    const std::string path = testing::TempDir() + "relaisd-notify-reload-" + std::to_string(getpid());
    unlink(path.c_str());
    relaisd::FileDescriptor manager = bindManager(path);
    Environment environment({{"NOTIFY_SOCKET", path.c_str()}});
    auto monotonicUsec = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Microseconds of CLOCK_MONOTONIC: seconds times 10^6 plus nanoseconds divided by 1000,
        // the same clock and unit the stamp must use.
        return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
               static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    };
    const unsigned long long before = monotonicUsec();
    relaisd::notifyReloading();
    const unsigned long long after = monotonicUsec();
    std::optional<std::string> datagram = nextDatagram(manager);
    ASSERT_TRUE(datagram.has_value());
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    // rfind at position 0 is a prefix test: the stamp has to follow in the same datagram, not in a
    // separate one.
    ASSERT_EQ(datagram->rfind(prefix, 0), 0u) << *datagram;
    const std::string digits = datagram->substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *datagram;
    const unsigned long long stamp = std::stoull(digits);
    // A stamp taken inside the call must lie between the two readings around it.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    unlink(path.c_str());
}

TEST(ServiceManager, NoManagerOrAnUnusableNameSendsNothingAndGoesOn) {
    // Covers unset, empty, a relative path and a vsock-style name. The test passes if notifyReady
    // returns.
    for (const char* name : {static_cast<const char*>(nullptr), "", "relative/path", "vsock:2:1234"}) {
        Environment environment({{"NOTIFY_SOCKET", name}});
        relaisd::notifyReady();  // nothing to see; it must neither fail nor block
    }
    // A path one byte longer than sun_path cannot be bound at all.
    std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    Environment environment({{"NOTIFY_SOCKET", tooLong.c_str()}});
    relaisd::notifyReady();
}

// WATCHDOG_USEC of 200000 gives a 100 ms interval. An interval is given only when NOTIFY_SOCKET is
// set, WATCHDOG_PID is unset or equals this process's id, and WATCHDOG_USEC is a plain positive
// decimal. A leading space, a unit suffix, 0 or a negative value yields nullopt.
TEST(ServiceManager, WatchdogIntervalIsHalfOfWhatTheManagerAsksFor) {
    const std::string ownPid = std::to_string(getpid());
    struct Case {
        const char* notifySocket;
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> interval;
    };
    const Case cases[] = {
        {"/run/systemd/notify", "200000", nullptr, 100ms},
        {"/run/systemd/notify", "200000", ownPid.c_str(), 100ms},
        {"/run/systemd/notify", "1", nullptr, 1us},            // never zero
        {"/run/systemd/notify", "200000", "1", std::nullopt},  // meant for another process
        {"/run/systemd/notify", "200000", "12x", std::nullopt},
        {"/run/systemd/notify", "0", nullptr, std::nullopt},
        {"/run/systemd/notify", "-5", nullptr, std::nullopt},
        {"/run/systemd/notify", " 200000", nullptr, std::nullopt},
        {"/run/systemd/notify", "200000s", nullptr, std::nullopt},
        {"/run/systemd/notify", nullptr, nullptr, std::nullopt},
        {nullptr, "200000", nullptr, std::nullopt},  // no manager listens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
        Environment environment(
            {{"NOTIFY_SOCKET", c.notifySocket}, {"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
        EXPECT_EQ(relaisd::watchdogKeepAliveInterval(), c.interval);
    }
}

}  // namespace
