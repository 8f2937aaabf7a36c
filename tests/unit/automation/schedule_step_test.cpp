// The schedules' steps over local civil time, through the C library's time
// zones (POSIX TZ rules, so no zone files are needed) with instants of our
// own: a clock that jumps forward, backward, over a change of daylight
// saving time or into another zone runs each due action once, never twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "automation/schedule_clock.h"
#include "automation/schedule_step.h"
#include "automation/schedules.h"
#include "case_names.h"

namespace relaisd {
namespace {

// These are POSIX TZ rule strings. The sign is inverted, so "CET-1" is one hour east of UTC. Both
// zones change on the last Sunday of March and the last Sunday of October ("M3.5.0", "M10.5.0"),
// at the local hour after the slash, or 02:00 when none is given.
const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const kLondon = "GMT0BST,M3.5.0/1,M10.5.0";

// "2026-12-17 16:59" as UTC.
WallClock::time_point utc(const std::string& text) {
    // Zero-initialising the tm leaves fields such as seconds at 0. timegm then reads it as UTC
    // whatever TZ is set, so a step names the same instant in every zone.
    std::tm tm{};
    EXPECT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm), nullptr) << text;
    return WallClock::from_time_t(::timegm(&tm));
}

// tzset makes later local-time conversions see the new TZ. The variable is process-wide, so the
// fixtures set it per test and undo it afterwards.
void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Builds a ScheduleRule directly, skipping the configuration check. Each day number is used as an
// index into the eight-slot array, so only 1 to 7 make sense here.
ScheduleRule rule(int32_t id, std::optional<std::string> on, std::optional<std::string> off,
                  std::vector<int> days = {1, 2, 3, 4, 5, 6, 7}) {
    ScheduleRule r;
    r.relayId = id;
    r.relayName = "R" + std::to_string(id);
    if (on) r.onMinute = minuteOfDay(*on);
    if (off) r.offMinute = minuteOfDay(*off);
    for (int d : days) r.days[static_cast<std::size_t>(d)] = true;
    return r;
}

// Renders an action in the same form the expected lists use, for example "3 on 18:00".
std::string text(const ScheduleAction& a) {
    return std::to_string(a.relayId) + (a.on ? " on " : " off ") + clockText(a.minute);
}

struct Step {
    const char* utc;
    std::vector<std::string> runs;  // what this step runs
    const char* zone = nullptr;     // a new TZ from this step on
};

struct JumpCase {
    const char* name;
    std::vector<ScheduleRule> rules;
    std::vector<Step> steps;  // the first one only notes the minute
};

class ScheduleSteps : public ::testing::TestWithParam<JumpCase> {
  protected:
    // The caller's TZ is saved before switching, because the cases change zone mid-run and
    // TearDown must put it back.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) saved_ = tz;
        useZone(kBerlin);
    }
    void TearDown() override {
        // With no TZ at the start, TZ is removed again rather than left at the last zone used.
        if (saved_) {
            useZone(saved_->c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }

  private:
    std::optional<std::string> saved_;
};

// Relay 3 on at 18:00 and off at 23:00; 2026-12-17 is a Thursday (CET, +1).
const std::vector<ScheduleRule> kEvening{rule(3, "18:00", "23:00")};

// Step times are UTC; in December Berlin is UTC+1, so "17:00" is 18:00 local.
// "ForwardOverOnAndOff" jumps from 17:30 to 23:30 local, crossing both actions, and only the off
// runs. In spring, 01:00 UTC is already 03:00 CEST, so the skipped 02:30 runs then. In autumn,
// 00:30 UTC is 02:30 CEST and 01:30 UTC is 02:30 CET; only the first of these runs.
const JumpCase kJumpCases[] = {
    {"MinuteByMinute",
     kEvening,
     {{"2026-12-17 16:59", {}},
      {"2026-12-17 17:00", {"3 on 18:00"}},
      {"2026-12-17 17:01", {}},
      {"2026-12-17 22:00", {"3 off 23:00"}}}},
    {"AStartRunsNothingThatWasDueBefore", kEvening, {{"2026-12-17 18:00", {}}, {"2026-12-17 18:01", {}}}},
    {"ForwardOverAnActionRunsItOnce",
     kEvening,
     {{"2026-12-17 16:30", {}}, {"2026-12-17 19:00", {"3 on 18:00"}}, {"2026-12-17 19:01", {}}}},
    {"ForwardOverOnAndOffRunsTheNewestOnly",
     kEvening,
     {{"2026-12-17 16:30", {}}, {"2026-12-17 22:30", {"3 off 23:00"}}, {"2026-12-17 22:31", {}}}},
    {"ForwardOverTwoRelaysRunsEachInTurn",
     {rule(3, "18:00", std::nullopt), rule(4, std::nullopt, "17:45")},
     {{"2026-12-17 16:30", {}}, {"2026-12-17 17:30", {"4 off 17:45", "3 on 18:00"}}}},
    {"BackwardOverAnActionAlreadyRunRunsNothingAgain",
     kEvening,
     {{"2026-12-17 16:59", {}},
      {"2026-12-17 17:00", {"3 on 18:00"}},
      {"2026-12-17 16:30", {}},
      {"2026-12-17 16:59", {}},
      {"2026-12-17 17:00", {}},
      {"2026-12-17 17:01", {}},
      {"2026-12-17 22:00", {"3 off 23:00"}}}},
    {"BackwardThenOnRunsWhatDidNotRunYet",
     kEvening,
     {{"2026-12-17 17:30", {}},
      {"2026-12-17 16:00", {}},
      {"2026-12-17 17:00", {"3 on 18:00"}},
      {"2026-12-17 22:00", {"3 off 23:00"}}}},
    // 2026-03-29: 02:00 CET becomes 03:00 CEST; 02:30 never comes.
    {"SpringForwardRunsTheSkippedHalfHourOnce",
     {rule(4, "02:30", std::nullopt)},
     {{"2026-03-29 00:59", {}},
      {"2026-03-29 01:00", {"4 on 02:30"}},
      {"2026-03-29 01:30", {}},
      {"2026-03-30 00:29", {}},
      {"2026-03-30 00:30", {"4 on 02:30"}}}},
    // 2026-10-25: 03:00 CEST becomes 02:00 CET; 02:30 comes twice.
    {"FallBackRunsTheRepeatedHalfHourOnce",
     {rule(4, "02:30", std::nullopt)},
     {{"2026-10-25 00:29", {}},
      {"2026-10-25 00:30", {"4 on 02:30"}},
      {"2026-10-25 00:59", {}},
      {"2026-10-25 01:00", {}},
      {"2026-10-25 01:29", {}},
      {"2026-10-25 01:30", {}},
      {"2026-10-25 01:31", {}}}},
    // Berlin 18:00 runs; London then says 17:05, and its 18:00 is the same date's.
    {"AZoneWestRunsNothingTwice",
     kEvening,
     {{"2026-12-17 16:59", {}},
      {"2026-12-17 17:00", {"3 on 18:00"}},
      {"2026-12-17 17:05", {}, kLondon},
      {"2026-12-17 18:00", {}},
      {"2026-12-17 23:00", {"3 off 23:00"}}}},
    {"AZoneEastRunsWhatItSkippedOnce",
     kEvening,
     {{"2026-12-17 16:59", {}, kLondon}, {"2026-12-17 17:00", {"3 on 18:00"}, kBerlin}, {"2026-12-17 18:00", {}}}},
    {"AZoneWestBeforeTheActionRunsItAtTheNewZonesTime",
     kEvening,
     {{"2026-12-17 16:58", {}},
      {"2026-12-17 16:59", {}, kLondon},
      {"2026-12-17 17:59", {}},
      {"2026-12-17 18:00", {"3 on 18:00"}}}},
    // Thursday 17:30 to Monday 17:30: relay 3 as its last action wants it,
    // relay 5's Monday 07:00 once, nothing of the days between.
    {"AJumpOverDaysRunsTheNewestPerRelay",
     {rule(3, "18:00", "23:00"), rule(5, "07:00", std::nullopt, {1})},
     {{"2026-12-17 16:30", {}},
      {"2026-12-21 16:30", {"3 off 23:00", "5 on 07:00"}},
      {"2026-12-21 16:31", {}},
      {"2026-12-21 17:00", {"3 on 18:00"}}}},
    {"AJumpOfMonthsStillRunsTheNewest", kEvening, {{"2026-01-10 12:00", {}}, {"2026-12-17 17:30", {"3 on 18:00"}}}},
    // Weekend only: Thursday and Friday pass, Saturday runs.
    {"DaysFilter",
     {rule(3, "18:00", std::nullopt, {6, 7})},
     {{"2026-12-17 16:59", {}},
      {"2026-12-17 17:00", {}},
      {"2026-12-18 16:59", {}},
      {"2026-12-18 17:00", {}},
      {"2026-12-19 16:59", {}},
      {"2026-12-19 17:00", {"3 on 18:00"}},
      {"2026-12-20 17:00", {"3 on 18:00"}},
      {"2026-12-21 17:00", {}}}},
    {"TwoEntriesOfOneRelayOverDaysRunTheNewest",
     {rule(3, "18:00", std::nullopt, {4}), rule(3, std::nullopt, "18:00", {5})},
     {{"2026-12-17 16:00", {}}, {"2026-12-18 18:00", {"3 off 18:00"}}}},
};

TEST_P(ScheduleSteps, EachDueActionRunsOnce) {
    const JumpCase& c = GetParam();
    // One memory lasts through all steps of a case; it is what stops a repeated or backward minute
    // from running an action twice.
    ScheduleMemory memory;
    for (const Step& step : c.steps) {
        // The zone is switched before the instant is converted, so that step's local time is
        // already read in the new zone.
        if (step.zone != nullptr) useZone(step.zone);
        std::vector<std::string> ran;
        for (const ScheduleAction& a : stepSchedules(c.rules, memory, systemLocalTime(utc(step.utc))))
            ran.push_back(text(a));
        // The comparison checks order as well as content, as in "ForwardOverTwoRelays", where the
        // 17:45 off comes before the 18:00 on.
        EXPECT_EQ(ran, step.runs) << "at " << step.utc << " UTC";
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, ScheduleSteps, ::testing::ValuesIn(kJumpCases),
                         testing_names::namedBy([](const JumpCase& c) { return std::string(c.name); }));

// The local times are given directly, starting at day 20000. Each later day, for 20 days, steps
// through 17:00, 18:00 and 23:00, so an on and an off are remembered for every day.
TEST(ScheduleMemoryDays, KeepsEightDays) {
    ScheduleMemory memory;
    stepSchedules(kEvening, memory, {20000, 17 * 60, 0, 3600});
    stepSchedules(kEvening, memory, {20000, 18 * 60, 0, 3600});
    for (int64_t day = 20001; day <= 20020; ++day) {
        stepSchedules(kEvening, memory, {day, 17 * 60, 0, 3600});
        stepSchedules(kEvening, memory, {day, 18 * 60, 0, 3600});
        stepSchedules(kEvening, memory, {day, 23 * 60, 0, 3600});
    }
    // After the last day, 20020, no remembered entry is older than kMemoryDays before it.
    for (const auto& done : memory.done) EXPECT_GE(std::get<0>(done), 20020 - kMemoryDays);
    // The size bound allows at most an on and an off for each of the kMemoryDays + 1 days kept.
    EXPECT_LE(memory.done.size(), static_cast<std::size_t>(2 * (kMemoryDays + 1)));
}

// The next action as the steps will run it, with its local time.
struct NextCase {
    const char* name;
    std::vector<ScheduleRule> rules;
    std::vector<const char*> before;  // steps taken first (UTC)
    const char* from;                 // UTC
    std::optional<std::string> next;  // "3 on 18:00 at <ISO local>"
};

// In "TheDoneOnIsNotNext", the 18:00 on has already run, so after the clock goes back to 17:00
// local the next action is the off. The spring case reports 03:00+02:00, the first real minute
// after the missing 02:30. The fall-back case skips the repeated half hour and reports the next
// day's 02:30.
const NextCase kNextCases[] = {
    {"LaterToday", kEvening, {}, "2026-12-17 16:30", "3 on 18:00 at 2026-12-17T18:00:00+01:00"},
    {"AfterTheOnTheOff", kEvening, {}, "2026-12-17 17:00", "3 off 23:00 at 2026-12-17T23:00:00+01:00"},
    {"TheDoneOnIsNotNextAfterABackwardJump",
     kEvening,
     {"2026-12-17 16:59", "2026-12-17 17:00"},
     "2026-12-17 16:00",
     "3 off 23:00 at 2026-12-17T23:00:00+01:00"},
    {"TomorrowsAfterTheLast", kEvening, {}, "2026-12-17 22:00", "3 on 18:00 at 2026-12-18T18:00:00+01:00"},
    {"NextWeeksDay",
     {rule(5, "07:00", std::nullopt, {1})},
     {},
     "2026-12-21 06:00",
     "5 on 07:00 at 2026-12-28T07:00:00+01:00"},
    {"SpringForwardAtTheChange",
     {rule(4, "02:30", std::nullopt)},
     {},
     "2026-03-28 23:00",
     "4 on 02:30 at 2026-03-29T03:00:00+02:00"},
    {"FallBackNotTheRepeatedHalfHour",
     {rule(4, "02:30", std::nullopt)},
     {"2026-10-25 00:29", "2026-10-25 00:30"},
     "2026-10-25 00:45",
     "4 on 02:30 at 2026-10-26T02:30:00+01:00"},
};

class NextActions : public ::testing::TestWithParam<NextCase> {
  protected:
    void SetUp() override { useZone(kBerlin); }
    // TZ is unset rather than restored; unlike ScheduleSteps, this fixture saves nothing.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_P(NextActions, AsTheStepsWillRunIt) {
    const NextCase& c = GetParam();
    ScheduleMemory memory;
    for (const char* at : c.before) stepSchedules(c.rules, memory, systemLocalTime(utc(at)));
    stepSchedules(c.rules, memory, systemLocalTime(utc(c.from)));
    // The query starts 20 s into the minute that was just stepped, so an action already run in
    // that minute must not come back. The 8-day horizon is wide enough for "NextWeeksDay", which
    // lies 7 days later.
    const auto next = nextScheduleAction(c.rules, memory, utc(c.from) + std::chrono::seconds(20), systemLocalTime,
                                         std::chrono::hours(8 * 24));
    std::optional<std::string> got;
    if (next) {
        got = text(next->action) + " at " + isoLocalTime(next->local);
        // The reported instant converts back to the same local time that is reported alongside it.
        EXPECT_EQ(systemLocalTime(next->at), next->local);
    }
    EXPECT_EQ(got, c.next);
}

INSTANTIATE_TEST_SUITE_P(Next, NextActions, ::testing::ValuesIn(kNextCases),
                         testing_names::namedBy([](const NextCase& c) { return std::string(c.name); }));

// At 06:00 UTC it is Monday 07:00 in Berlin, so the step runs that action. The next one falls a
// week later, beyond the 24 h horizon, so the result is nullopt. Without a fixture, this test
// resets TZ itself.
TEST(NextAction, NothingBeyondTheHorizon) {
    useZone(kBerlin);
    ScheduleMemory memory;
    const std::vector<ScheduleRule> monday{rule(5, "07:00", std::nullopt, {1})};
    const auto from = utc("2026-12-21 06:00");
    stepSchedules(monday, memory, systemLocalTime(from));
    EXPECT_EQ(nextScheduleAction(monday, memory, from, systemLocalTime, std::chrono::hours(24)), std::nullopt);
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace relaisd
