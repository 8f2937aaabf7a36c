#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "live/history.h"

namespace relaisd {
namespace {

constexpr int64_t minute = 60'000;
constexpr int64_t t0 = 1'765'800'000'000;  // a whole minute

ChannelValues same(double v) { return {v, v, v, v, v}; }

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
    ASSERT_TRUE(back.restore(h.serialize()));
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
        Status restored = target.restore(c.bytes);
        ASSERT_FALSE(restored) << c.what;
        EXPECT_EQ(restored.error().text, c.error) << c.what;
        EXPECT_EQ(target.serialize(), before) << c.what;
    }
}

}  // namespace
}  // namespace relaisd
