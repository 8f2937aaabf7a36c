// The schedules at work over the real relay rules, with recording outputs
// and a clock and time zone of our own: the wait for a synchronised clock,
// the lines, a guard's hold winning, a reload keeping what ran, the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/schedules.h"
#include "automation/schedules_json.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "relay_entry.h"
#include "relays/switching.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

// Builds a rule that fires on every weekday for relay id, named "R" plus the id, so id 3 shows as
// "R3" in the view JSON. on and off are minutes after local midnight (18 * 60 = 1080 is 18:00),
// and either may be absent.
ScheduleRule rule(int32_t id, std::optional<int> on, std::optional<int> off) {
    ScheduleRule r;
    r.relayId = id;
    r.relayName = "R" + std::to_string(id);
    r.onMinute = on;
    r.offMinute = off;
    r.days.fill(true);
    return r;
}

// A zone one hour east of UTC, no daylight saving.
LocalTime plusOneHour(WallClock::time_point at) {
    // Adds the 3600-second offset before splitting into days, so the day boundary falls at local
    // midnight rather than UTC midnight.
    const int64_t s = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count() + 3600;
    // Floor division, so seconds before the epoch land on the earlier day: s = -1 gives (-1 -
    // 86399) / 86400 = -1, then inDay = 86399, which is minute 1439, second 59.
    const int64_t day = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const int64_t inDay = s - day * 86400;
    // Returns, in this order, the day count, the minute of the day, the second within that minute
    // and the offset in seconds.
    return {day, static_cast<int>(inDay / 60), static_cast<int>(inDay % 60), 3600};
}

// 2026-12-17 (a Thursday) at a local time of +01:00.
WallClock::time_point local(int hour, int minute, int second = 0) {
    using namespace std::chrono;
    // Takes one hour off because the zone runs one hour ahead: local(18, 0) is 17:00 UTC on that
    // day.
    return sys_days{2026y / December / 17} + hours(hour - 1) + minutes(minute) + seconds(second);
}

// The start line names the minute of the first look, and the test that expects this line first
// looks at 17:59:30.
const std::string kStarted = "[⏰] Zeitpläne laufen ab 17:59 Ortszeit (UTC+01:00)\n";
const std::string kOn3 = "[⏰] Zeitplan: Relais ID 3 um 18:00 eingeschaltet\n";

// nowMs and synced are atomics because the timer thread in the last test reads them while the test
// body writes them. lines is guarded by linesLock for the same reason. schedules must stay
// declared after every member its callbacks capture, since members are initialised in declaration
// order.
struct SchedulesAtWork : ::testing::Test {
    std::atomic<int64_t> nowMs{
        std::chrono::duration_cast<std::chrono::milliseconds>(local(17, 59, 30).time_since_epoch()).count()};
    std::atomic<bool> synced{true};
    std::mutex linesLock;
    std::vector<std::string> lines;
    std::atomic<int> changes{0};
    std::atomic<int> viewChanges{0};
    Schedules schedules{outputs(), clock()};

    // The relay rules work on the global config, so each test puts relays 1, 3 and 4 there and the
    // destructor empties it again for the next test.
    SchedulesAtWork() { config.Relais = {relay(1), relay(3), relay(4)}; }
    ~SchedulesAtWork() override { config.Relais.clear(); }

    void print(std::string_view line) {
        std::lock_guard guard(linesLock);
        lines.emplace_back(line);
    }
    std::vector<std::string> printed() {
        std::lock_guard guard(linesLock);
        return lines;
    }

    // Card updates and the main-switch drive do nothing and succeed. The relay rules' own
    // messages, such as exclusive mode or a blocked hold, land in the same record as the schedule
    // lines, so printed() shows both in the order they were written.
    RelayOutputs relayOutputs() {
        RelayOutputs o;
        o.updateCard = [] { return Status{}; };
        o.driveMainSwitch = [](Level) { return Status{}; };
        o.print = [this](std::string_view line) { print(line); };
        return o;
    }

    ScheduleOutputs outputs() {
        ScheduleOutputs o;
        // Each schedule switch goes through setRelaisIf with a condition that always holds, so
        // only the real relay rules decide the outcome. The reason string is not used.
        o.switchTo = [this](int32_t id, bool on, const std::string&) {
            return setRelaisIf(
                id, on, [] { return true; }, relayOutputs());
        };
        o.relaysChanged = [this] { ++changes; };
        o.viewChanged = [this] { ++viewChanges; };
        o.print = [this](std::string_view line) { print(line); };
        return o;
    }

    ScheduleClock clock() {
        ScheduleClock c;
        // The clock is read from nowMs on every call, so a test moves time just by storing a new
        // value.
        c.now = [this] { return WallClock::time_point{std::chrono::milliseconds(nowMs.load())}; };
        c.local = plusOneHour;
        c.reread = [] {};
        c.synchronized = [this] { return synced.load(); };
        return c;
    }

    // Sets the time first and then makes exactly one look, so each call is one observation of the
    // schedules at that instant.
    void lookAt(WallClock::time_point at) {
        nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        schedules.look();
    }

    bool on(int32_t id) {
        // Reads relay state under the hardware mutex, as the switching code does. An id missing
        // from the config counts as off.
        std::lock_guard hardware(mutex);
        for (const RelaisConf& r : config.Relais)
            if (r.ID == id) return r.State;
        return false;
    }
};

TEST_F(SchedulesAtWork, WaitForASynchronisedClockThenRunWhatComesAfter) {
    // While the clock is unsynchronised, 18:00 passes without switching, and two looks produce
    // only one waiting line and one view change.
    synced = false;
    schedules.replaceRules({rule(3, 18 * 60, 23 * 60)});
    lookAt(local(17, 59, 30));
    lookAt(local(18, 0));  // the clock is not to be trusted yet
    EXPECT_FALSE(on(3));
    EXPECT_EQ(printed(),
              (std::vector<std::string>{"[⏰] Systemuhr nicht synchronisiert: Zeitpläne warten, bis sie es ist\n"}));
    EXPECT_EQ(schedulesJsonOrNull(schedules.view()), R"({"waiting_for_clock":true,"next":null})");
    EXPECT_EQ(viewChanges, 1);

    // Once the clock is synchronised at 18:00:10, the on event at 18:00 lies before the start and
    // is skipped, so the next event shown is the off at 23:00.
    synced = true;
    lookAt(local(18, 0, 10));  // 18:00 came before the start: event-based, it does not run
    EXPECT_FALSE(on(3));
    EXPECT_EQ(printed().back(), "[⏰] Systemuhr synchronisiert: Zeitpläne laufen ab 18:00 Ortszeit (UTC+01:00)\n");
    EXPECT_EQ(
        schedulesJsonOrNull(schedules.view()),
        R"({"waiting_for_clock":false,"next":{"id":3,"name":"R3","action":"off","at":"2026-12-17T23:00:00+01:00"}})");
    EXPECT_EQ(viewChanges, 2);

    // At 23:00 the relay is already off, so the off event neither prints nor counts a change, and
    // the next event moves to the 18:00 on of the following day.
    lookAt(local(23, 0));
    EXPECT_EQ(printed().size(), 2u);  // off already: nothing changed, nothing said
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(
        schedulesJsonOrNull(schedules.view()),
        R"({"waiting_for_clock":false,"next":{"id":3,"name":"R3","action":"on","at":"2026-12-18T18:00:00+01:00"}})");
}

TEST_F(SchedulesAtWork, SwitchByTheRelayRulesAndAGuardsHoldWins) {
    // At 18:00 relay 3 switches on: the relay rules print the exclusive-mode line before the
    // schedule's own line, and changes becomes 1.
    schedules.replaceRules({rule(3, 18 * 60, std::nullopt), rule(4, 18 * 60 + 1, std::nullopt)});
    lookAt(local(17, 59, 30));
    lookAt(local(18, 0, 0));
    EXPECT_TRUE(on(3));
    EXPECT_EQ(changes, 1);

    // Relay 4 is held off by a guard before its 18:01 event, so the switch is refused with a
    // blocked line, relay 3 stays on and changes stays 1.
    holdRelais(4, false, "Tiefentladung", relayOutputs());
    lookAt(local(18, 1, 0));
    EXPECT_FALSE(on(4));
    EXPECT_TRUE(on(3));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(printed(),
              (std::vector<std::string>{
                  kStarted,
                  "[🔄] Exklusiv-Modus: Relais ID 3 aktiviert. Alle anderen USB-Relais wurden "
                  "ausgeschaltet.\n",
                  kOn3, "[⚠️] Schalten blockiert: 'R4' (ID 4) wird vom Wächter 'Tiefentladung' gehalten!\n"}));
}

TEST_F(SchedulesAtWork, AReloadKeepsWhatRan) {
    schedules.replaceRules({rule(3, 18 * 60, std::nullopt)});
    lookAt(local(17, 59, 30));
    lookAt(local(18, 0));
    // Relay 3 is switched off by hand outside the schedules, so it does not count as a change. A
    // reload with the same 18:00 rule and a clock stepping back to 17:59 must not run that event a
    // second time.
    setRelais(3, false, relayOutputs());
    schedules.replaceRules({rule(1, 18 * 60 + 5, std::nullopt), rule(3, 18 * 60, std::nullopt)});
    lookAt(local(17, 59));  // and the clock steps back
    lookAt(local(18, 0));
    EXPECT_FALSE(on(3));
    // The new rule for relay 1 runs at 18:05. The two changes are relay 3's first switch and this
    // one.
    lookAt(local(18, 5));
    EXPECT_TRUE(on(1));
    EXPECT_EQ(printed().back(), "[⏰] Zeitplan: Relais ID 1 um 18:05 eingeschaltet\n");
    EXPECT_EQ(changes, 2);
}

TEST_F(SchedulesAtWork, WithoutRulesNothingRunsOrShows) {
    lookAt(local(17, 59));
    lookAt(local(18, 0));
    // With no rules, looks print nothing and the view stays nullopt, which serialises as "null"
    // and never signals a view change.
    schedules.replaceRules({});
    lookAt(local(18, 1));
    EXPECT_TRUE(printed().empty());
    EXPECT_EQ(schedules.view(), std::nullopt);
    EXPECT_EQ(schedulesJsonOrNull(schedules.view()), "null");
    EXPECT_EQ(viewChanges, 0);
}

TEST_F(SchedulesAtWork, SchedulesBackAfterATimeWithoutCatchUpNothing) {
    schedules.replaceRules({rule(3, 18 * 60, std::nullopt)});
    lookAt(local(17, 0));
    schedules.replaceRules({});
    lookAt(local(17, 30));
    schedules.replaceRules({rule(3, 18 * 60, std::nullopt)});
    // The 18:00 event passed while there were no rules, so after they return at 19:00 it is not
    // caught up and relay 3 stays off.
    lookAt(local(19, 0));
    lookAt(local(19, 1));
    EXPECT_FALSE(on(3));
    EXPECT_EQ(changes, 0);
}

TEST_F(SchedulesAtWork, TheThreadLooksAtTheMinuteBoundary) {
    schedules.replaceRules({rule(3, 18 * 60, std::nullopt)});
    // Starts 50 ms before the 18:00 boundary. Both waits share the one 10-second deadline.
    nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>((local(17, 59, 59) + 950ms).time_since_epoch()).count();
    schedules.startTimer();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (printed().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(local(18, 0, 0).time_since_epoch()).count();
    while (!on(3) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(on(3));
}

}  // namespace
}  // namespace relaisd
