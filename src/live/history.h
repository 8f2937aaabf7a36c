// The recent past of the five voltages, in fixed-size rings: the last 10
// minutes at the sampling rate, and the last 24 hours as one minimum, mean
// and maximum per channel and minute. Thread-safe; every call is short and
// never takes the hardware lock.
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
    // in its minute.
    void record(int64_t unixMs, const ChannelValues& volts);

    HistoryView view(int64_t nowMs) const;
    // The newest reading kept at the sampling rate, without a copy of the
    // rings: for a reader that shows the latest values without a bus round.
    std::optional<RecentSample> newest() const;

    // The state file's content and its reading back. restore fails, and
    // changes nothing, on anything that is not a whole file of ours.
    std::string serialize() const;
    Status restore(std::string_view bytes);

    // Count of recorded readings; a saver compares it with what it saved.
    uint64_t changes() const;
    // Blocks until changes() differs from `seen` or `stop` is set.
    void waitForChange(uint64_t seen, const std::atomic<bool>& stop) const;
    // Wakes waitForChange after `stop` was set.
    void wakeWaiters() const;

    const int64_t intervalMs;

  private:
    void addRecent(int64_t unixMs, const ChannelValues& volts);
    void addToMinute(int64_t unixMs, const ChannelValues& volts);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Ring<RecentSample> recent_;
    Ring<MinuteSample> minutes_;                        // the newest entry is the minute in progress
    std::array<double, historyChannels> minuteSums_{};  // exact sums of the minute in progress
    uint64_t changes_ = 0;
};

}  // namespace relaisd
