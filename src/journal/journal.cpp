/*
 * Keeps the journal's ring of entries, its per-cause counters and a change counter under one
 * mutex, and wakes waiters on a condition variable after each record or restore. record stamps
 * each entry with the injected clock and the local time before it takes the lock. waitForChange
 * lets a consumer block until the change counter moves.
 */
#include "journal/journal.h"

#include <algorithm>
#include <chrono>

#include "core/local_time.h"

namespace relaisd {

std::string localIsoTime(int64_t unixMs) {
    // Rounded down, also before 1970, so a time never reads as a later second.
    const int64_t seconds = unixMs >= 0 ? unixMs / 1000 : -((-unixMs + 999) / 1000);
    const std::optional<LocalTime> local = localTimeAt(seconds);
    // If the local time cannot be worked out, the time text is empty.
    return local ? isoLocalTime(*local) : std::string();
}

Journal::Journal(std::function<JournalClock::time_point()> now, std::size_t capacity)
    : now_(std::move(now)), capacity_(capacity) {}

void Journal::record(int32_t id, std::string name, bool on, SwitchCause cause) {
    // Reading the clock and formatting the time happen outside the lock, so the lock covers only
    // the deque and the counters.
    const int64_t unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
    JournalEntry entry{unixMs, localIsoTime(unixMs), id, std::move(name), on, std::move(cause)};
    {
        std::lock_guard guard(lock_);
        // The counter's index is the numeric value of the cause kind.
        ++switchings_[static_cast<std::size_t>(entry.cause.kind)];
        entries_.push_front(std::move(entry));
        // Each record adds one entry, so at most one is dropped. With a capacity of 0, the new
        // entry goes at once and the ring stays empty.
        if (entries_.size() > capacity_) entries_.pop_back();
        ++changes_;
    }
    // Waiters are woken after the lock is released.
    changed_.notify_all();
}

void Journal::restore(std::vector<JournalEntry> newestFirst) {
    // Cutting at the end keeps the first capacity entries, which are the newest.
    if (newestFirst.size() > capacity_) newestFirst.resize(capacity_);
    {
        std::lock_guard guard(lock_);
        // The ring is replaced, the cause counters are left alone, and changes_ still moves so
        // that waiters see the restore.
        entries_.assign(std::make_move_iterator(newestFirst.begin()), std::make_move_iterator(newestFirst.end()));
        ++changes_;
    }
    changed_.notify_all();
}

std::vector<JournalEntry> Journal::newest(std::size_t limit) const {
    std::lock_guard guard(lock_);
    const std::size_t count = std::min(limit, entries_.size());
    return {entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::array<uint64_t, switchCauseKinds> Journal::switchings() const {
    std::lock_guard guard(lock_);
    return switchings_;
}

uint64_t Journal::changes() const {
    std::lock_guard guard(lock_);
    return changes_;
}

uint64_t Journal::waitForChange(uint64_t seen, const std::stop_token& stop) const {
    std::unique_lock guard(lock_);
    // The wait also ends on a stop request, so the value returned can still equal `seen`.
    changed_.wait(guard, stop, [this, seen] { return changes_ != seen; });
    return changes_;
}

}  // namespace relaisd
