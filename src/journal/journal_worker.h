// The journal's own thread: after new entries it tells whoever watches
// (onAppend) and writes the state file, one write for a burst of records;
// the relay rules' watcher, which records under the hardware lock, never
// waits for either. The stop path writes synchronously with saveNow.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "journal/journal.h"

namespace relaisd {

// Reads the state file into the journal at startup. A missing file is a
// first start and says nothing; one that cannot be read or is not a
// journal file prints one line, and the journal begins empty.
void loadJournalFile(const std::string& path, Journal& journal, const std::function<void(std::string_view)>& print);

struct JournalWorker {
    // `path`: the state file; empty keeps the journal in memory only.
    // `onAppend`: after records made once the thread runs, on its thread,
    // one call for records that came together; may be empty.
    JournalWorker(Journal& journal, std::string path, std::function<void()> onAppend,
                  std::function<void(std::string_view)> print);
    ~JournalWorker();  // stops and joins the thread; no last write
    JournalWorker(const JournalWorker&) = delete;
    JournalWorker& operator=(const JournalWorker&) = delete;

    // Writes what was recorded before (startup's entries), then runs.
    void start();

    // Writes the file now if anything was recorded since the last write;
    // waits for a write in progress, so it is bounded by two writes of at
    // most journalCapacity entries. Any thread.
    void saveNow();

    // From now on the file is `path` (empty: none); written there at once.
    void keepIn(std::string path);

  private:
    void run(const std::stop_token& stop, uint64_t seen);

    Journal& journal_;
    const std::function<void()> onAppend_;
    const std::function<void(std::string_view)> print_;
    std::mutex saveLock_;  // one write at a time; what follows
    std::string path_;
    uint64_t saved_ = 0;    // journal changes() the last write covered
    bool written_ = false;  // a write to path_ has worked
    bool failing_ = false;  // the last write failed (told once)
    std::jthread thread_;   // last: stopped and joined before the rest goes
};

}  // namespace relaisd
