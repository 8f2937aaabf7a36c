#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "live/history.h"

namespace relaisd {
namespace {

constexpr int64_t minute = 60'000;
constexpr int64_t t0 = 1'765'800'000'000;  // a whole minute

ChannelValues same(double v) { return {v, v, v, v, v}; }

// What every view must be, whatever the clock did: times strictly rising.
void expectInOrder(const HistoryView& v, const std::string& what) {
    for (std::size_t i = 1; i < v.recent.size(); ++i)
        EXPECT_LT(v.recent[i - 1].unixMs, v.recent[i].unixMs) << what << " recent " << i;
    for (std::size_t i = 1; i < v.minutes.size(); ++i)
        EXPECT_LT(v.minutes[i - 1].unixMinute, v.minutes[i].unixMinute) << what << " minute " << i;
}

// A state file as written by a daemon whose clock stepped: recent entries
// (time, channel 0) and minutes (minute, count; every reading `mean`).
struct FileMinute {
    int64_t unixMinute;
    uint32_t count;
    float mean;
};
std::string stateFile(const std::vector<std::pair<int64_t, float>>& recent, const std::vector<FileMinute>& minutes) {
    std::string out = "RELAISDH";
    auto put = [&out](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto putFloat = [&put](float f) {
        uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        put(u, 4);
    };
    put(1, 4);
    put(1000, 4);
    put(recent.size(), 4);
    for (const auto& [t, v] : recent) {
        put(static_cast<uint64_t>(t), 8);
        for (std::size_t c = 0; c < historyChannels; ++c) putFloat(v);
    }
    put(minutes.size(), 4);
    for (const FileMinute& m : minutes) {
        put(static_cast<uint64_t>(m.unixMinute), 8);
        for (std::size_t c = 0; c < historyChannels; ++c) {
            putFloat(m.mean);
            putFloat(m.mean);
            putFloat(m.mean);
            put(m.count, 4);
        }
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : out) {
        crc ^= ch;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    put(crc ^ 0xFFFFFFFFu, 4);
    return out;
}

TEST(History, RecentRingKeepsOneReadingPerIntervalAndTenMinutes) {
    History h(1000);
    EXPECT_FALSE(h.newest().has_value());
    h.record(t0, same(1));
    h.record(t0 + 400, same(2));   // same interval: replaces
    h.record(t0 + 1000, same(3));  // next interval
    HistoryView v = h.view(t0 + 1000);
    ASSERT_EQ(v.recent.size(), 2u);
    EXPECT_EQ(v.recent[0].unixMs, t0 + 400);
    EXPECT_EQ(v.recent[0].volts[0], 2.0f);
    EXPECT_EQ(v.recent[1].volts[4], 3.0f);
    ASSERT_TRUE(h.newest().has_value());
    EXPECT_EQ(h.newest()->unixMs, t0 + 1000);
    EXPECT_EQ(h.newest()->volts[2], 3.0f);

    // Fifteen minutes at the sampling rate: the ring holds exactly ten.
    History full(1000);
    for (int64_t t = 0; t < 15 * minute; t += 1000) full.record(t0 + t, same(static_cast<double>(t)));
    HistoryView last = full.view(t0 + 15 * minute - 1000);
    ASSERT_EQ(last.recent.size(), 600u);
    EXPECT_EQ(last.recent.front().unixMs, t0 + 5 * minute);
    EXPECT_EQ(last.recent.back().unixMs, t0 + 15 * minute - 1000);
    // Read much later, nothing recent is left, but the minutes are.
    HistoryView later = full.view(t0 + 40 * minute);
    EXPECT_TRUE(later.recent.empty());
    EXPECT_EQ(later.minutes.size(), 15u);
}

TEST(History, MinutesAggregateEveryReadingAndSkipNonFiniteOnes) {
    History h(1000);
    const double inf = std::numeric_limits<double>::infinity();
    h.record(t0 + 1, {1, 5, inf, 0, 0});
    h.record(t0 + 2, {3, 5, inf, 0, 0});  // within one interval: every reading still counts
    h.record(t0 + 30'000, {2, 5, inf, 0, 0});
    h.record(t0 + minute, {7, 5, 1, 0, 0});
    HistoryView v = h.view(t0 + minute);
    ASSERT_EQ(v.minutes.size(), 2u);
    const MinuteAggregate& a = v.minutes[0].channels[0];
    EXPECT_EQ(v.minutes[0].unixMinute * minute, t0);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.min, 1.0f);
    EXPECT_EQ(a.mean, 2.0f);
    EXPECT_EQ(a.max, 3.0f);
    EXPECT_EQ(v.minutes[0].channels[2].count, 0u);  // no finite reading in that minute
    EXPECT_EQ(v.minutes[1].channels[0].mean, 7.0f);
    EXPECT_TRUE(std::isnan(v.recent[0].volts[2]));

    // 25 hours of minutes: the ring keeps the last 24 hours.
    History day(60'000);
    for (int64_t m = 0; m < 25 * 60; ++m) day.record(t0 + m * minute, same(1));
    HistoryView d = day.view(t0 + (25 * 60 - 1) * minute);
    ASSERT_EQ(d.minutes.size(), 24u * 60u);
    EXPECT_EQ(d.minutes.front().unixMinute * minute, t0 + 60 * minute);
}

TEST(History, SerializedRingsReadBackAndTheMinuteGoesOn) {
    History h(500);
    h.record(t0, {1, 2, 3, 4, 5});
    h.record(t0 + 500, {3, 2, 3, 4, 5});
    History back(1000);  // another interval: the samples keep their own times
    ASSERT_TRUE(back.restore(h.serialize(), t0 + 1500));
    const std::string mine = h.serialize(), theirs = back.serialize();
    // The same samples; only the interval in the header (and so the checksum) differ.
    EXPECT_EQ(theirs.substr(16, theirs.size() - 20), mine.substr(16, mine.size() - 20));
    back.record(t0 + 1500, {5, 2, 3, 4, 5});
    HistoryView v = back.view(t0 + 1500);
    ASSERT_EQ(v.minutes.size(), 1u);
    EXPECT_EQ(v.minutes[0].channels[0].count, 3u);
    EXPECT_EQ(v.minutes[0].channels[0].mean, 3.0f);
    EXPECT_EQ(v.recent.size(), 3u);
}

TEST(History, DamagedOrForeignBytesAreRefusedAndChangeNothing) {
    History h(1000);
    h.record(t0, same(1));
    const std::string good = h.serialize();
    std::string flipped = good;
    flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
    std::string hugeCount = good;
    hugeCount[16] = hugeCount[17] = hugeCount[18] = hugeCount[19] = '\xff';
    std::string wrongVersion = good;
    wrongVersion[8] = 9;
    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "keine Verlaufsdatei"},
        {"foreign", "{\"v1\":1}\n....................", "keine Verlaufsdatei"},
        {"truncated", good.substr(0, good.size() - 10), "Datei zu kurz"},
        {"longer", good + "x", "Datei hat die falsche Länge"},
        {"one bit flipped", flipped, "Prüfsumme falsch"},
        {"count beyond the file", hugeCount, "Datei zu kurz"},
        {"other version", wrongVersion, "unbekannte Formatversion 9"},
    };
    for (const auto& c : cases) {
        History target(1000);
        target.record(t0 + 5000, same(7));
        const std::string before = target.serialize();
        Status restored = target.restore(c.bytes, t0 + 5000);
        ASSERT_FALSE(restored) << c.what;
        EXPECT_EQ(restored.error().text, c.error) << c.what;
        EXPECT_EQ(target.serialize(), before) << c.what;
    }
}

// The wall clock steps (no real-time clock, NTP setting it later): a
// history of 30 minutes at 1 V, one reading every second, then one reading
// of 9 V at `next`. The newest clock is taken as right.
TEST(History, StaysInOrderWhenTheClockSteps) {
    constexpr int64_t last = t0 + 30 * minute - 1000;  // 00:29:59 of the history
    const struct {
        const char* what;
        int64_t next;
        std::size_t minutes;       // in view(next), as all below
        int64_t newestMinuteMs;    // start of the minute the reading went to
        uint32_t newestCount;      // readings in it afterwards
        int64_t newestRecentMs;    // the recent ring's newest entry
        std::size_t recentBefore;  // recent entries older than `next` still shown
    } cases[] = {
        // 20 minutes back: what was stamped after 00:10:00.5 goes (the whole
        // recent ring); minute 10 keeps what it had and goes on.
        {"step back inside the hour", t0 + 10 * minute + 500, 11, t0 + 10 * minute, 61, t0 + 10 * minute + 500, 0},
        // Back before the oldest entry: the history starts again.
        {"step back beyond the history", t0 - 60 * minute, 1, t0 - 60 * minute, 1, t0 - 60 * minute, 0},
        // Two hours forward: nothing goes, the gap stays a gap.
        {"step forward", last + 2 * 60 * minute, 31, last + 2 * 60 * minute - 59'000, 1, last + 2 * 60 * minute, 0},
        // 30 s back within the minute in progress: it stays one minute.
        {"duplicate minute", last - 30'000, 30, t0 + 29 * minute, 61, last - 30'000, 569},
        // 2 s late (two readers raced for the lock): not a step; it counts in
        // its minute and the ring keeps its newer entry.
        {"late reading", last - 2000, 30, t0 + 29 * minute, 61, last, 599},
    };
    for (const auto& c : cases) {
        History h(1000);
        for (int64_t t = t0; t <= last; t += 1000) h.record(t, same(1));
        h.record(c.next, same(9));
        const HistoryView v = h.view(c.next);
        expectInOrder(v, c.what);
        ASSERT_EQ(v.minutes.size(), c.minutes) << c.what;
        EXPECT_EQ(v.minutes.back().unixMinute * minute, c.newestMinuteMs) << c.what;
        EXPECT_EQ(v.minutes.back().channels[0].count, c.newestCount) << c.what;
        EXPECT_EQ(v.minutes.back().channels[0].max, 9.0f) << c.what;
        ASSERT_EQ(v.recent.size(), c.recentBefore + 1) << c.what;
        EXPECT_EQ(v.recent.back().unixMs, c.newestRecentMs) << c.what;
        EXPECT_EQ(h.newest()->unixMs, c.newestRecentMs) << c.what;
        // The next reading a second on joins as usual.
        h.record(c.newestRecentMs + 1000, same(2));
        expectInOrder(h.view(c.newestRecentMs + 1000), c.what);
    }

    // The clock went back and no reading came since: a view leaves out what
    // was stamped after its time.
    History early(1000);
    for (int64_t t = t0; t < t0 + 5 * minute; t += 1000) early.record(t, same(1));
    const HistoryView v = early.view(t0 + 2 * minute);
    EXPECT_EQ(v.recent.back().unixMs, t0 + 2 * minute + 5000);
    EXPECT_EQ(v.minutes.back().unixMinute * minute, t0 + 2 * minute);
}

TEST(History, RestoreDropsTheFutureAndPutsAFileSteppedBackInOrder) {
    constexpr int64_t now = t0 + 10 * minute + 30'000;
    constexpr int64_t m = now / minute;
    const struct {
        const char* what;
        std::string file;
        std::vector<std::pair<int64_t, float>> recent;  // restored: time, value
        std::vector<FileMinute> minutes;
    } cases[] = {
        {"entries from the future",
         stateFile({{now - 2000, 1}, {now, 2}, {now + 1000, 3}, {now + 60 * minute, 4}},
                   {{m - 1, 60, 1}, {m, 30, 2}, {m + 1, 60, 3}, {m + 60, 60, 4}}),
         {{now - 2000, 1}, {now, 2}},
         {{m - 1, 60, 1}, {m, 30, 2}}},
        // Written by a daemon whose clock went back 1.5 s: the later entries win.
        {"times that go backwards",
         stateFile({{now - 5000, 1}, {now - 4000, 1}, {now - 3000, 1}, {now - 4500, 2}, {now - 3500, 2}}, {}),
         {{now - 5000, 1}, {now - 4500, 2}, {now - 3500, 2}},
         {}},
        // One minute told more than once: one minute with every count.
        {"duplicate minute",
         stateFile({}, {{m - 3, 60, 1}, {m - 2, 20, 1}, {m - 2, 60, 5}, {m - 1, 60, 1}, {m - 2, 20, 9}}),
         {},
         {{m - 3, 60, 1}, {m - 2, 100, 5}}},
    };
    for (const auto& c : cases) {
        History h(1000);
        ASSERT_TRUE(h.restore(c.file, now)) << c.what;
        const HistoryView v = h.view(now);
        expectInOrder(v, c.what);
        ASSERT_EQ(v.recent.size(), c.recent.size()) << c.what;
        for (std::size_t i = 0; i < c.recent.size(); ++i) {
            EXPECT_EQ(v.recent[i].unixMs, c.recent[i].first) << c.what << " " << i;
            EXPECT_EQ(v.recent[i].volts[0], c.recent[i].second) << c.what << " " << i;
        }
        ASSERT_EQ(v.minutes.size(), c.minutes.size()) << c.what;
        for (std::size_t i = 0; i < c.minutes.size(); ++i) {
            EXPECT_EQ(v.minutes[i].unixMinute, c.minutes[i].unixMinute) << c.what << " " << i;
            EXPECT_EQ(v.minutes[i].channels[0].count, c.minutes[i].count) << c.what << " " << i;
            EXPECT_EQ(v.minutes[i].channels[0].mean, c.minutes[i].mean) << c.what << " " << i;
        }
    }
}

// A reload changes the sampling interval: every entry recorded stays with
// its time, and the rounds at the new pace are kept at it. `minutesBefore`
// at one pace, then `minutesAfter` at the other; the recent ring must show
// exactly what was recorded in the last 10 minutes.
TEST(History, AChangedIntervalKeepsEveryEntryAndRecordsAtTheNewPace) {
    const struct {
        const char* what;
        int64_t fromMs, toMs;
        int64_t minutesBefore, minutesAfter;
    } cases[] = {
        {"1 s to 100 ms", 1000, 100, 10, 5},
        {"100 ms to 1 s", 100, 1000, 10, 5},
        {"1 s to 60 s", 1000, 60'000, 10, 12},
        // The ring of 10 entries grows to 6000: ten minutes at the new pace.
        {"60 s to 100 ms", 60'000, 100, 10, 11},
        {"unchanged", 1000, 1000, 10, 5},
    };
    for (const auto& c : cases) {
        History h(c.fromMs);
        std::vector<int64_t> recorded;
        int64_t t = t0;
        for (; t < t0 + c.minutesBefore * minute; t += c.fromMs) recorded.push_back(t);
        for (int64_t at : recorded) h.record(at, same(1));
        h.setInterval(c.toMs);
        const int64_t changed = recorded.back();
        for (t = changed + c.toMs; t <= changed + c.minutesAfter * minute; t += c.toMs) {
            h.record(t, same(2));
            recorded.push_back(t);
        }
        const int64_t now = recorded.back();
        std::vector<int64_t> expected;
        for (int64_t at : recorded)
            if (at > now - recentSpanMs) expected.push_back(at);
        const HistoryView v = h.view(now);
        std::vector<int64_t> shown;
        for (const RecentSample& r : v.recent) shown.push_back(r.unixMs);
        EXPECT_EQ(shown, expected) << c.what;
        EXPECT_EQ(v.intervalMs, c.toMs) << c.what;
        EXPECT_EQ(h.intervalMs(), c.toMs) << c.what;
        // Every reading still counts in its minute.
        uint64_t counted = 0;
        for (const MinuteSample& m : v.minutes) counted += m.channels[0].count;
        EXPECT_EQ(counted, recorded.size()) << c.what;
    }
}

// Within one interval only the newest reading is kept, but the newest
// entry from before a change is no reading of the new interval.
TEST(History, TheFirstReadingAfterAChangeIsAnEntryOfItsOwn) {
    History h(1000);
    h.record(t0 + 100, same(1));
    h.setInterval(2000);
    h.record(t0 + 900, same(2));   // the same 2 s as t0 + 100, yet kept beside it
    h.record(t0 + 1500, same(3));  // replaces t0 + 900, as always within an interval
    h.setInterval(2000);           // no change: the next reading replaces as usual
    h.record(t0 + 1600, same(4));
    const HistoryView v = h.view(t0 + 1600);
    ASSERT_EQ(v.recent.size(), 2u);
    EXPECT_EQ(v.recent[0].unixMs, t0 + 100);
    EXPECT_EQ(v.recent[1].unixMs, t0 + 1600);
    EXPECT_EQ(v.recent[1].volts[0], 4.0f);
    // The state file names the interval in force.
    const std::string file = h.serialize();
    EXPECT_EQ(file.substr(12, 4), std::string("\xd0\x07\0\0", 4));
}

// A restart with another interval: the file's entries all read back, also
// when the new interval's ring alone would be too small for them.
TEST(History, AFileWrittenAtAnotherIntervalReadsBackWhole) {
    const struct {
        const char* what;
        int64_t writtenMs, readMs;
    } cases[] = {
        {"100 ms into 1 s", 100, 1000},
        {"1 s into 100 ms", 1000, 100},
        {"100 ms into 60 s", 100, 60'000},
    };
    for (const auto& c : cases) {
        History written(c.writtenMs);
        int64_t t = t0;
        for (; t < t0 + 10 * minute; t += c.writtenMs) written.record(t, same(static_cast<double>(t - t0)));
        const int64_t now = t - c.writtenMs;
        History read(c.readMs);
        ASSERT_TRUE(read.restore(written.serialize(), now)) << c.what;
        const HistoryView before = written.view(now), after = read.view(now);
        ASSERT_EQ(after.recent.size(), before.recent.size()) << c.what;
        EXPECT_EQ(after.recent.front().unixMs, before.recent.front().unixMs) << c.what;
        EXPECT_EQ(after.recent.back().volts[0], before.recent.back().volts[0]) << c.what;
        EXPECT_EQ(after.intervalMs, c.readMs) << c.what;
        // Recording goes on at the interval in force.
        read.record(now + c.readMs, same(1));
        EXPECT_EQ(read.view(now + c.readMs).recent.back().unixMs, now + c.readMs) << c.what;
    }
}

}  // namespace
}  // namespace relaisd
