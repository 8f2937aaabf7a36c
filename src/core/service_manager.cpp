#include "core/service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace relaisd {
namespace {

bool managerListens() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

// A lost notification costs at most one restart by the watchdog; the daemon
// carries on either way.
void notify(const char* state) {
    if (managerListens()) sd_notify(0, state);
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdogKeepAliveInterval() {
    if (!managerListens()) return std::nullopt;
    std::uint64_t usec = 0;
    // Also checks WATCHDOG_PID, when set, against our own process.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(std::max<std::uint64_t>(usec / 2, 1));
}

}  // namespace relaisd
