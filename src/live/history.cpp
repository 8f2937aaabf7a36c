#include "live/history.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/config.h"

namespace relaisd {
namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr char kMagic[8] = {'R', 'E', 'L', 'A', 'I', 'S', 'D', 'H'};
constexpr uint32_t kFormatVersion = 1;
constexpr std::size_t kRecentBytes = 8 + 4 * historyChannels;
constexpr std::size_t kMinuteBytes = 8 + 16 * historyChannels;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Little-endian on every host, so a file moves between boards.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putI64(std::string& out, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
void putF32(std::string& out, float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    putU32(out, u);
}

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
    bool fits(std::size_t n) const { return bytes.size() - at >= n; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += 4;
        return v;
    }
    int64_t i64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += 8;
        return static_cast<int64_t>(v);
    }
    float f32() {
        const uint32_t u = u32();
        float v = 0;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
};

// One minute told twice (a step back of the clock): both counts together.
void mergeMinute(MinuteSample& into, const MinuteSample& from) {
    for (std::size_t c = 0; c < historyChannels; ++c) {
        MinuteAggregate& a = into.channels[c];
        const MinuteAggregate& b = from.channels[c];
        if (b.count == 0) continue;
        if (a.count == 0) {
            a = b;
            continue;
        }
        const uint64_t count = uint64_t{a.count} + b.count;
        a.mean = static_cast<float>((static_cast<double>(a.mean) * a.count + static_cast<double>(b.mean) * b.count) /
                                    static_cast<double>(count));
        a.min = std::min(a.min, b.min);
        a.max = std::max(a.max, b.max);
        a.count = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    }
}

int64_t positiveInterval(int64_t intervalMs) { return intervalMs > 0 ? intervalMs : 1000; }

std::size_t recentCapacity(int64_t intervalMs) {
    const int64_t interval = positiveInterval(intervalMs);
    return static_cast<std::size_t>((recentSpanMs + interval - 1) / interval);
}

// The same entries, oldest first, in a ring of `capacity` (the newest ones
// when they do not all fit).
template <class T>
Ring<T> resized(const Ring<T>& from, std::size_t capacity) {
    Ring<T> to(capacity);
    for (std::size_t i = from.size > capacity ? from.size - capacity : 0; i < from.size; ++i) to.push(from.at(i));
    return to;
}

}  // namespace

History::History(int64_t interval)
    : intervalMs_(positiveInterval(interval)), recent_(recentCapacity(interval)), minutes_(minuteSlots) {}

void History::setInterval(int64_t interval) {
    std::lock_guard guard(lock_);
    if (positiveInterval(interval) == intervalMs_) return;
    intervalMs_ = positiveInterval(interval);
    newEntryNext_ = true;
    if (const std::size_t wanted = recentCapacity(intervalMs_); wanted > recent_.slots.size())
        recent_ = resized(recent_, wanted);
}

int64_t History::intervalMs() const {
    std::lock_guard guard(lock_);
    return intervalMs_;
}

void History::record(int64_t unixMs, const ChannelValues& volts) {
    {
        std::lock_guard guard(lock_);
        const std::optional<int64_t> newest = newestMs();
        const bool before = newest && unixMs < *newest;
        if (before && *newest - unixMs > clockStepMs) dropNewerThan(unixMs);  // the clock went back
        const int64_t minute = floorDiv(unixMs, kMinuteMs);
        if (before && *newest - unixMs <= clockStepMs) {
            // Late: the recent ring keeps its newer entry, the reading still counts.
            addToMinute(minutes_.size > 0 ? std::max(minute, minutes_.newest().unixMinute) : minute, volts);
        } else {
            addRecent(unixMs, volts);
            addToMinute(minute, volts);
        }
        ++changes_;
    }
    changed_.notify_all();
}

void History::addRecent(int64_t unixMs, const ChannelValues& volts) {
    RecentSample sample;
    sample.unixMs = unixMs;
    for (std::size_t c = 0; c < historyChannels; ++c)
        sample.volts[c] =
            std::isfinite(volts[c]) ? static_cast<float>(volts[c]) : std::numeric_limits<float>::quiet_NaN();
    // Status documents may come far more often than the sampling rate; the
    // ring keeps one entry per interval, so it always spans 10 minutes. The
    // newest entry of the interval before a change is no entry of this one.
    const bool sameInterval =
        recent_.size > 0 && floorDiv(recent_.newest().unixMs, intervalMs_) == floorDiv(unixMs, intervalMs_);
    const bool sameTime = recent_.size > 0 && recent_.newest().unixMs == unixMs;
    if (sameTime || (sameInterval && !newEntryNext_)) {
        recent_.newest() = sample;
    } else {
        recent_.push(sample);
    }
    newEntryNext_ = false;
}

void History::addToMinute(int64_t minute, const ChannelValues& volts) {
    if (minutes_.size == 0 || minutes_.newest().unixMinute != minute) {
        MinuteSample fresh;
        fresh.unixMinute = minute;
        minutes_.push(fresh);
        minuteSums_ = {};
    }
    MinuteSample& current = minutes_.newest();
    for (std::size_t c = 0; c < historyChannels; ++c) {
        if (!std::isfinite(volts[c])) continue;
        MinuteAggregate& a = current.channels[c];
        const auto v = static_cast<float>(volts[c]);
        if (a.count == 0 || v < a.min) a.min = v;
        if (a.count == 0 || v > a.max) a.max = v;
        minuteSums_[c] += volts[c];
        ++a.count;
        a.mean = static_cast<float>(minuteSums_[c] / a.count);
    }
}

// The newest time either ring has seen (a minute by its start).
std::optional<int64_t> History::newestMs() const {
    std::optional<int64_t> newest;
    if (recent_.size > 0) newest = recent_.at(recent_.size - 1).unixMs;
    if (minutes_.size > 0) {
        constexpr int64_t earliest = std::numeric_limits<int64_t>::min();
        const int64_t minute = minutes_.at(minutes_.size - 1).unixMinute;
        const int64_t start = minute < earliest / kMinuteMs ? earliest : minute * kMinuteMs;  // a file's nonsense
        newest = std::max(newest.value_or(earliest), start);
    }
    return newest;
}

// Entries stamped after `unixMs` came from a clock that ran ahead; their
// true times are unknown, so they go rather than being shifted.
void History::dropNewerThan(int64_t unixMs) {
    while (recent_.size > 0 && recent_.newest().unixMs > unixMs) recent_.dropNewest();
    const int64_t minute = floorDiv(unixMs, kMinuteMs);
    bool dropped = false;
    for (; minutes_.size > 0 && minutes_.newest().unixMinute > minute; dropped = true) minutes_.dropNewest();
    if (dropped) resumeNewestMinute();
}

// The newest minute may go on: its sums again from its mean and count.
void History::resumeNewestMinute() {
    minuteSums_ = {};
    if (minutes_.size == 0) return;
    const MinuteSample& last = minutes_.newest();
    for (std::size_t c = 0; c < historyChannels; ++c)
        minuteSums_[c] = static_cast<double>(last.channels[c].mean) * last.channels[c].count;
}

std::optional<RecentSample> History::newest() const {
    std::lock_guard guard(lock_);
    if (recent_.size == 0) return std::nullopt;
    return recent_.at(recent_.size - 1);
}

HistoryView History::view(int64_t nowMs) const {
    std::lock_guard guard(lock_);
    HistoryView out;
    out.intervalMs = intervalMs_;
    // Entries from after now are left until the next reading drops them.
    const int64_t latest = nowMs + clockStepMs;
    for (std::size_t i = 0; i < recent_.size; ++i) {
        const RecentSample& s = recent_.at(i);
        if (s.unixMs > nowMs - recentSpanMs && s.unixMs <= latest) out.recent.push_back(s);
    }
    const int64_t firstMinute = floorDiv(nowMs, kMinuteMs) - static_cast<int64_t>(minuteSlots) + 1;
    const int64_t lastMinute = floorDiv(latest, kMinuteMs);
    for (std::size_t i = 0; i < minutes_.size; ++i) {
        const MinuteSample& m = minutes_.at(i);
        if (m.unixMinute >= firstMinute && m.unixMinute <= lastMinute) out.minutes.push_back(m);
    }
    return out;
}

std::string History::serialize() const {
    std::lock_guard guard(lock_);
    std::string out(kMagic, sizeof kMagic);
    putU32(out, kFormatVersion);
    putU32(out, static_cast<uint32_t>(intervalMs_));
    putU32(out, static_cast<uint32_t>(recent_.size));
    for (std::size_t i = 0; i < recent_.size; ++i) {
        const RecentSample& s = recent_.at(i);
        putI64(out, s.unixMs);
        for (float v : s.volts) putF32(out, v);
    }
    putU32(out, static_cast<uint32_t>(minutes_.size));
    for (std::size_t i = 0; i < minutes_.size; ++i) {
        const MinuteSample& m = minutes_.at(i);
        putI64(out, m.unixMinute);
        for (const MinuteAggregate& a : m.channels) {
            putF32(out, a.min);
            putF32(out, a.mean);
            putF32(out, a.max);
            putU32(out, a.count);
        }
    }
    putU32(out, crc32(out));
    return out;
}

Status History::restore(std::string_view bytes, int64_t nowMs) {
    Reader in{bytes};
    if (!in.fits(sizeof kMagic + 12) || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return makeError("keine Verlaufsdatei");
    in.at = sizeof kMagic;
    if (const uint32_t version = in.u32(); version != kFormatVersion)
        return makeError("unbekannte Formatversion " + std::to_string(version));
    in.u32();  // the interval it was written with; the samples carry their own times
    // Counts are checked against the length before anything is allocated.
    const uint32_t recentCount = in.u32();
    if ((bytes.size() - in.at) / kRecentBytes < recentCount) return makeError("Datei zu kurz");
    // Room for the whole file first: one written at a shorter interval holds
    // more than 10 minutes of this one would.
    Ring<RecentSample> recent(std::max<std::size_t>(recentCount, 1));
    for (uint32_t i = 0; i < recentCount; ++i) {
        RecentSample s;
        s.unixMs = in.i64();
        for (float& v : s.volts) v = in.f32();
        // A file written across a step back of the clock: as in record, the
        // later entry wins over those stamped after it.
        while (recent.size > 0 && recent.newest().unixMs >= s.unixMs) recent.dropNewest();
        recent.push(s);
    }
    if (!in.fits(4)) return makeError("Datei zu kurz");
    const uint32_t minuteCount = in.u32();
    if ((bytes.size() - in.at) / kMinuteBytes < minuteCount) return makeError("Datei zu kurz");
    Ring<MinuteSample> minutes(minuteSlots);
    for (uint32_t i = 0; i < minuteCount; ++i) {
        MinuteSample m;
        m.unixMinute = in.i64();
        for (MinuteAggregate& a : m.channels) {
            a.min = in.f32();
            a.mean = in.f32();
            a.max = in.f32();
            a.count = in.u32();
        }
        while (minutes.size > 0 && minutes.newest().unixMinute > m.unixMinute) minutes.dropNewest();
        if (minutes.size > 0 && minutes.newest().unixMinute == m.unixMinute) {
            mergeMinute(minutes.newest(), m);
        } else {
            minutes.push(m);
        }
    }
    if (bytes.size() - in.at != 4) return makeError("Datei hat die falsche Länge");
    const std::size_t checked = in.at;
    if (in.u32() != crc32(bytes.substr(0, checked))) return makeError("Prüfsumme falsch");

    std::lock_guard guard(lock_);
    // Never below 10 minutes of the interval in force; grown for a file's
    // entries, up to 10 minutes at the shortest interval.
    const std::size_t kept = std::min(recent.size, recentCapacity(minSampleIntervalMs));
    recent_ = resized(recent, std::max(recent_.slots.size(), kept));
    minutes_ = std::move(minutes);
    dropNewerThan(nowMs);  // saved before the clock was set back (or set late at boot)
    resumeNewestMinute();  // the minute in progress may go on after the restart
    return {};
}

uint64_t History::changes() const {
    std::lock_guard guard(lock_);
    return changes_;
}

void History::waitForChange(uint64_t seen, const std::atomic<bool>& stop) const {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stop || changes_ != seen; });
}

void History::wakeWaiters() const {
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
}

}  // namespace relaisd
