// Process lifecycle: the hardware lock and the signal watcher (stop path,
// reload, and the signals that must not end the process).
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/result.h"

namespace relaisd {

// The hardware lock: serialises the I2C bus, the main-switch pin, the USB
// card and every change of a relay's State once startup is over.
extern std::mutex mutex;

// The signals whose default action would end the process without a core
// dump and that neither stop nor reload it: taken by the watcher, noted in
// the log and otherwise ignored, so that no stray kill leaves the mains on.
sigset_t ignoredSignals();

// Blocks SIGINT, SIGTERM, SIGHUP and ignoredSignals() in the calling thread
// (and so in every thread created after it). Called at stage 7 before the
// watcher starts.
void blockStopSignals();

// Work the stop path does after the main switch is off and before the
// process ends, with the hardware lock held (saving the history).
void setStopWork(std::function<void()> work);

// Stage 7: catch SIGINT, SIGTERM, SIGHUP and ignoredSignals() (also when
// inherited as ignored) and start the watcher thread. The first SIGINT or
// SIGTERM runs the stop path: it takes the hardware lock for good and calls
// switchOff (the main switch); a failure there ends the process with status
// 1. SIGHUP runs `reload` on a thread of its own, between RELOADING=1 and
// READY=1 to the service manager; SIGHUPs that come during a reload make one
// more reload after it. Without `reload` SIGHUP is ignored like the others.
void watchStopSignals(std::function<Status()> switchOff, std::function<void()> reload = {});

// "SIGUSR1", "SIGRTMIN+3": the name a log line gives a signal.
std::string signalName(int signal);

// When an ignored signal gets its log line: the first time, then once a
// minute at most per signal number, so a script that keeps sending one
// cannot flood the journal.
struct SignalNotes {
    std::map<int, std::chrono::steady_clock::time_point> lastLine;
};
bool takeNoteOf(SignalNotes& notes, int signal, std::chrono::steady_clock::time_point now);

}  // namespace relaisd
