// The history's state file: read back at startup, written on a clean stop
// and at most every 10 minutes while new readings come in. A file that is
// damaged or not ours is set aside, never fatal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "live/history.h"

namespace relaisd {

// "<stateDir>/history.bin"
std::string historyFilePath(const std::string& stateDir);

// Whether the state file can be written there: the directory exists, is a
// directory, and a probe file ("history.bin.probe") can be created in it
// (and is removed again). Startup asks this, so a save that is bound to
// fail is known before a power cut, not at the stop.
Status checkStateDir(const std::string& stateDir);

// Reads the file into the history; entries stamped after `nowMs` are
// dropped (see History::restore). A missing file is a first start and
// says nothing; a file that cannot be read prints one line and is left
// alone; a damaged or foreign one is renamed to "<path>.damaged" (an older
// one there is replaced) with one line.
void loadHistoryFile(const std::string& path, History& history, int64_t nowMs);

// Writes a temporary file beside `path`, syncs it, renames it over `path`
// and syncs the directory, so a power cut leaves the old or the new file.
// A failed save removes its temporary file.
Status saveHistoryFile(const std::string& path, const History& history);

// Saves the history at most once per `every` while it changes; sleeps
// without a timer while nothing changes. Failures print one line each.
struct HistorySaver {
    HistorySaver(History& history, std::string path, std::chrono::milliseconds every);
    ~HistorySaver();  // stops the thread; no last save (the stop path does it)
    HistorySaver(const HistorySaver&) = delete;
    HistorySaver& operator=(const HistorySaver&) = delete;

    // Saves now, if anything changed since the last save; any thread.
    void saveNow();

  private:
    void run();

    History& history_;
    const std::string path_;
    const std::chrono::milliseconds every_;
    std::mutex saveLock_;  // one save at a time
    uint64_t saved_ = 0;   // history.changes() of the last save, under saveLock_
    std::atomic<bool> stop_{false};
    std::mutex sleepLock_;
    std::condition_variable sleep_;
    std::thread thread_;
};

}  // namespace relaisd
