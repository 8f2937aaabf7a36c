#include "core/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/owned.h"

// The notify protocol is systemd's stable interface (sd_notify(3), "Notes"):
// one datagram with the state text to the AF_UNIX socket named in
// $NOTIFY_SOCKET, a path or, with a leading '@', an abstract name. Written
// out here instead of linking libsystemd, which would map six more
// libraries (among them libgcrypt and liblzma) into a network daemon for
// one datagram: about 1 MiB of resident memory.

namespace relaisd {
namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// A lost notification costs at most one restart by the watchdog; the daemon
// carries on either way.
void notify(std::string_view state) {
    std::string_view name = environment("NOTIFY_SOCKET");
    if (name.empty() || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));

    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return;
    while (::sendto(socket.get().number, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length) < 0 &&
           errno == EINTR) {}
}

// A decimal number without sign, spaces or anything after it.
bool parseUnsigned(std::string_view text, std::uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyReloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t usec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notifyStopping() { notify("STOPPING=1"); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdogKeepAliveInterval() {
    if (environment("NOTIFY_SOCKET").empty()) return std::nullopt;
    std::uint64_t usec = 0;
    if (!parseUnsigned(environment("WATCHDOG_USEC"), usec) || usec == 0) return std::nullopt;
    // WATCHDOG_PID, when set, names the process the watchdog is meant for.
    std::string_view pid = environment("WATCHDOG_PID");
    if (!pid.empty()) {
        std::uint64_t meantFor = 0;
        if (!parseUnsigned(pid, meantFor) || meantFor != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
    }
    return std::chrono::microseconds(std::max<std::uint64_t>(usec / 2, 1));
}

}  // namespace relaisd
