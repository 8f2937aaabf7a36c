// Talking to the service manager (systemd) through $NOTIFY_SOCKET: readiness,
// the stop, and the watchdog keep-alive. Without NOTIFY_SOCKET in the
// environment every call does nothing.
#pragma once

#include <chrono>
#include <optional>

namespace relaisd {

// "READY=1": the server listens.
void notifyReady();

// "RELOADING=1" with "MONOTONIC_USEC=" (CLOCK_MONOTONIC now), in one
// datagram: a reload has begun. Type=notify-reload ties the reload job to
// that time stamp; READY=1 (notifyReady) ends it.
void notifyReloading();

// "STOPPING=1": the stop path has begun.
void notifyStopping();

// "WATCHDOG=1": the caller's loop is alive.
void notifyWatchdog();

// How often to send the keep-alive: half of the WatchdogSec= the manager
// asks for (WATCHDOG_USEC), so one late tick never ends the service.
// Nothing when no manager listens or it wants no watchdog.
std::optional<std::chrono::microseconds> watchdogKeepAliveInterval();

}  // namespace relaisd
