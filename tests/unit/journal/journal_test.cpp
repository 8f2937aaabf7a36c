// The journal's ring: bounded, newest first, counted by cause, stamped with
// the clock it is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_json.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

// Runs with a time zone of our own, so the local times are known.
class LocalZone : public ::testing::Test {
  protected:
    // tzset makes the C library reread TZ; without it, local-time conversion would keep using the
    // zone it had before.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) previous = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // Puts back the TZ found in SetUp, or removes it if there was none, and rereads it, so later
    // tests see the original zone.
    void TearDown() override {
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> previous;
};

TEST_F(LocalZone, TimesCarryTheOffsetInForceThen) {
    EXPECT_EQ(localIsoTime(1797545405000), "2026-12-17T23:10:05+01:00");
    // Milliseconds are cut off, so 999 ms still shows the same second.
    EXPECT_EQ(localIsoTime(1797545405999), "2026-12-17T23:10:05+01:00") << "cut, not rounded";
    EXPECT_EQ(localIsoTime(1782000000000), "2026-06-21T02:00:00+02:00") << "summer time";
    // -1 ms shows the last second before the epoch, so negative values go down to the earlier
    // second rather than toward zero.
    EXPECT_EQ(localIsoTime(-1), "1970-01-01T00:59:59+01:00");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The offset is always written with sign, hours and minutes, +00:00 for UTC.
    EXPECT_EQ(localIsoTime(0), "1970-01-01T00:00:00+00:00");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    // A half-hour offset keeps its minutes: -03:30.
    EXPECT_EQ(localIsoTime(1797545405000), "2026-12-17T18:40:05-03:30");
}

TEST_F(LocalZone, TheRingKeepsTheNewestUpToItsBound) {
    JournalClock::time_point now{std::chrono::milliseconds(1797545405000)};
    // A ring that holds only three entries.
    Journal journal([&now] { return now; }, 3);
    for (int32_t id = 1; id <= 5; ++id) {
        journal.record(id, "R" + std::to_string(id), id % 2 == 1, id == 1 ? startupCause() : mqttCause());
        now += 1500ms;
    }
    const std::vector<JournalEntry> all = journal.newest(10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, 5);
    EXPECT_EQ(all[1].id, 4);
    EXPECT_EQ(all[2].id, 3);
    // Five records 1500 ms apart, so the fifth is stamped 4 × 1500 = 6000 ms after the start:
    // 1797545405000 + 6000.
    EXPECT_EQ(all[0].unixMs, 1797545411000);
    EXPECT_EQ(all[0].time, "2026-12-17T23:10:11+01:00");
    // Odd ids were recorded as on.
    EXPECT_TRUE(all[0].on);
    EXPECT_EQ(journal.newest(1), std::vector<JournalEntry>{all[0]});
    EXPECT_TRUE(journal.newest(0).empty());

    // Counted by cause, also what the ring no longer holds.
    const auto counts = journal.switchings();
    EXPECT_EQ(counts[static_cast<std::size_t>(SwitchCauseKind::Startup)], 1u);
    EXPECT_EQ(counts[static_cast<std::size_t>(SwitchCauseKind::Mqtt)], 4u);
    EXPECT_EQ(counts[static_cast<std::size_t>(SwitchCauseKind::Web)], 0u);
    // changes() counts all five records, not just the three still held.
    EXPECT_EQ(journal.changes(), 5u);
}

TEST_F(LocalZone, RestoredEntriesComeAfterNewOnesAndCountAsNoSwitching) {
    Journal journal([] { return JournalClock::time_point{std::chrono::milliseconds(1797545405000)}; }, 1000);
    std::vector<JournalEntry> old(1200);
    for (std::size_t i = 0; i < old.size(); ++i) old[i].id = static_cast<int32_t>(i);
    // More entries than the ring can hold.
    journal.restore(old);
    journal.record(1, "Hauptschalter", false, startupCause());
    const std::vector<JournalEntry> all = journal.newest(journalCapacity);
    ASSERT_EQ(all.size(), journalCapacity);
    EXPECT_EQ(all[0].cause.kind, SwitchCauseKind::Startup);
    EXPECT_EQ(all[1].id, 0);
    // One new entry plus restored ids 0 to 998 fill the thousand places. Restored entries keep
    // their order behind the new one, and ids 999 and up are dropped.
    EXPECT_EQ(all.back().id, 998);
    // The restored entries leave the web count at zero.
    EXPECT_EQ(journal.switchings()[static_cast<std::size_t>(SwitchCauseKind::Web)], 0u);
}

TEST(JournalDocument, EachCauseWritesItsOwnKeys) {
    auto entry = [](SwitchCause cause) {
        return JournalEntry{1797545405000, "2026-12-17T23:10:05+01:00", 4, "Tor", true, std::move(cause)};
    };
    const std::string doc = encodeJournalDocument({
        entry(webCause("192.0.2.7", "admin")),
        entry(webCause("2001:db8::1", std::nullopt)),
        entry(guardCause("Tief\"entladung", "Batterie", 11.7, 11.8)),
        entry(guardCause("Tiefentladung", "Batterie", std::nullopt, 11.8)),
        entry(scheduleCause("18:00")),
        entry(pulseCause(2.5)),
        entry(mqttCause()),
        entry(startupCause()),
        entry(stopCause()),
    });
    const std::string head =
        R"({"time":"2026-12-17T23:10:05+01:00","unix_ms":1797545405000,"id":4,"name":"Tor","on":true,)";
    // Unlike the file, there is no version key. A web entry writes user before client and leaves
    // user out when absent, a guard without a value writes null, and quotes inside strings are
    // escaped.
    EXPECT_EQ(doc,
              "{\"entries\":[" + head + R"("cause":"web","user":"admin","client":"192.0.2.7"},)" + head +
                  R"("cause":"web","client":"2001:db8::1"},)" + head +
                  R"("cause":"guard","guard":"Tief\"entladung","channel":"Batterie","value":11.7,"threshold":11.8},)" +
                  head +
                  R"("cause":"guard","guard":"Tiefentladung","channel":"Batterie","value":null,"threshold":11.8},)" +
                  head + R"("cause":"schedule","at":"18:00"},)" + head + R"("cause":"pulse","pulse_s":2.5},)" + head +
                  R"("cause":"mqtt"},)" + head + R"("cause":"startup"},)" + head + R"("cause":"stop"}]})" + "\n");
    // An empty list still gives an entries array and the trailing newline.
    EXPECT_EQ(encodeJournalDocument({}), "{\"entries\":[]}\n");
}

}  // namespace
}  // namespace relaisd
