// Process lifecycle: the hardware lock and the stop-signal watcher.
#pragma once

#include <functional>
#include <mutex>

#include "core/result.h"

namespace relaisd {

// The hardware lock: serialises the I2C bus, the main-switch pin, the USB
// card and every change of a relay's State once startup is over.
extern std::mutex mutex;

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// created after it). Called at stage 7 before the watcher starts.
void blockStopSignals();

// Work the stop path does after the main switch is off and before the
// process ends, with the hardware lock held (saving the history).
void setStopWork(std::function<void()> work);

// Stage 7: catch SIGINT and SIGTERM (also when inherited as ignored) and
// start the watcher thread, which runs the stop path on the first one: it
// takes the hardware lock for good and calls switchOff (the main switch);
// a failure there ends the process with status 1.
void watchStopSignals(std::function<Status()> switchOff);

}  // namespace relaisd
