// The journal: the last changes of the relays' states with their causes,
// newest first, in a bounded ring. Recorded from the relay rules' watcher
// with the hardware lock held, so a record only takes the journal's own
// lock and never waits for a file or the network.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "relays/switch_cause.h"

namespace relaisd {

inline constexpr std::size_t journalCapacity = 1000;

struct JournalEntry {
    int64_t unixMs = 0;
    std::string time;  // local time with offset, "2026-12-17T23:10:05+01:00"
    int32_t id = 0;
    std::string name;
    bool on = false;
    SwitchCause cause;

    bool operator==(const JournalEntry&) const = default;
};

using JournalClock = std::chrono::system_clock;

// "2026-12-17T23:10:05+01:00": the time of `unixMs` in the local time zone
// (TZ), seconds cut off, with the offset in force then.
std::string localIsoTime(int64_t unixMs);

struct Journal {
    explicit Journal(std::function<JournalClock::time_point()> now, std::size_t capacity = journalCapacity);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One change, stamped now; the oldest entry goes when the ring is full.
    void record(int32_t id, std::string name, bool on, SwitchCause cause);

    // Startup, before the first record: the entries read back, newest first
    // (beyond the capacity dropped). They count as no switching.
    void restore(std::vector<JournalEntry> newestFirst);

    // At most `limit` entries, newest first.
    std::vector<JournalEntry> newest(std::size_t limit) const;

    // Switchings recorded since the start, by cause (index: SwitchCauseKind).
    std::array<uint64_t, switchCauseKinds> switchings() const;

    // Records so far (restore included); grows with every record.
    uint64_t changes() const;

    // Waits until changes() differs from `seen` or `stop` is requested;
    // returns changes() then.
    uint64_t waitForChange(uint64_t seen, const std::stop_token& stop) const;

  private:
    const std::function<JournalClock::time_point()> now_;
    const std::size_t capacity_;
    mutable std::mutex lock_;  // what follows
    mutable std::condition_variable_any changed_;
    std::deque<JournalEntry> entries_;  // newest first
    std::array<uint64_t, switchCauseKinds> switchings_{};
    uint64_t changes_ = 0;
};

}  // namespace relaisd
