// The recent past of the five voltages, in fixed-size rings: the last 10
// minutes at the sampling rate, and the last 24 hours as one minimum, mean
// and maximum per channel and minute. Thread-safe; every call is short and
// never takes the hardware lock.
//
// Times come from the wall clock, which may step (a board without a
// real-time clock sets it late). The rings stay in order with unique
// minutes: the newest clock is taken as right, so entries stamped later
// than a reading that came after them are dropped (see clockStepMs).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace relaisd {

inline constexpr std::size_t historyChannels = 5;
inline constexpr int64_t recentSpanMs = 10 * 60 * 1000;
inline constexpr std::size_t minuteSlots = 24 * 60;
// A reading up to this much older than the newest one is late (two readers
// that raced for the lock), not a step of the clock: it counts in the newest
// minute and leaves the recent ring alone. Anything older means the clock
// went back.
inline constexpr int64_t clockStepMs = 5000;

using ChannelValues = std::array<double, historyChannels>;

// One sample at the sampling rate. A reading that was not finite is NaN.
struct RecentSample {
    int64_t unixMs = 0;
    std::array<float, historyChannels> volts{};
};

// One minute of one channel; count 0 means no finite reading in it.
struct MinuteAggregate {
    float min = 0, mean = 0, max = 0;
    uint32_t count = 0;
};

struct MinuteSample {
    int64_t unixMinute = 0;  // minutes since the epoch
    std::array<MinuteAggregate, historyChannels> channels{};
};

// What /api/history shows: both rings, oldest first, trimmed to their spans.
struct HistoryView {
    int64_t intervalMs = 0;
    std::vector<RecentSample> recent;
    std::vector<MinuteSample> minutes;  // the minute in progress last
};

// A ring of fixed capacity; the oldest entry is overwritten.
template <class T>
struct Ring {
    explicit Ring(std::size_t capacity) : slots(capacity) {}
    std::vector<T> slots;
    std::size_t next = 0;
    std::size_t size = 0;

    void push(const T& value) {
        slots[next] = value;
        next = (next + 1) % slots.size();
        if (size < slots.size()) ++size;
    }
    void dropNewest() {
        next = (next + slots.size() - 1) % slots.size();
        --size;
    }
    T& newest() { return slots[(next + slots.size() - 1) % slots.size()]; }
    const T& at(std::size_t i) const { return slots[(next + slots.size() - size + i) % slots.size()]; }  // 0: oldest
};

struct History {
    // interval: the sampling interval; the recent ring holds 10 minutes of it.
    explicit History(int64_t intervalMs);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Adds one reading of all channels. Within one sampling interval only
    // the newest reading is kept at the sampling rate; every reading counts
    // in its minute. A reading more than clockStepMs older than the newest
    // one first drops every entry stamped after it.
    void record(int64_t unixMs, const ChannelValues& volts);

    // Entries stamped more than clockStepMs after `nowMs` are left out.
    HistoryView view(int64_t nowMs) const;
    // The newest reading kept at the sampling rate, without a copy of the
    // rings: for a reader that shows the latest values without a bus round.
    std::optional<RecentSample> newest() const;

    // The state file's content and its reading back. restore fails, and
    // changes nothing, on anything that is not a whole file of ours. It
    // drops entries stamped after `nowMs` and puts the rest in order as
    // record would have (a file written across a step of the clock).
    std::string serialize() const;
    Status restore(std::string_view bytes, int64_t nowMs);

    // Count of recorded readings; a saver compares it with what it saved.
    uint64_t changes() const;
    // Blocks until changes() differs from `seen` or `stop` is set.
    void waitForChange(uint64_t seen, const std::atomic<bool>& stop) const;
    // Wakes waitForChange after `stop` was set.
    void wakeWaiters() const;

    // A new sampling interval (a reload). Every entry stays with its time;
    // from the next reading on one is kept per new interval, the first one
    // always as an entry of its own. The recent ring grows to hold 10
    // minutes of the new interval and never shrinks, so nothing younger
    // than 10 minutes is pushed out early.
    void setInterval(int64_t intervalMs);
    int64_t intervalMs() const;

  private:
    void addRecent(int64_t unixMs, const ChannelValues& volts);
    void addToMinute(int64_t minute, const ChannelValues& volts);
    std::optional<int64_t> newestMs() const;
    void dropNewerThan(int64_t unixMs);
    void resumeNewestMinute();

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    int64_t intervalMs_;
    bool newEntryNext_ = false;  // set by setInterval: the next reading does not replace the newest entry
    Ring<RecentSample> recent_;
    Ring<MinuteSample> minutes_;                        // the newest entry is the minute in progress
    std::array<double, historyChannels> minuteSums_{};  // exact sums of the minute in progress
    uint64_t changes_ = 0;
};

}  // namespace relaisd
