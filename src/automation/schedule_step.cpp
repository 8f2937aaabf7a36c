/*
 * Works on local civil minutes (day times 1440 plus the minute of the day). A step walks each
 * local date between the last minute looked at and now, records every occurrence in that stretch
 * so it never comes again, and keeps the newest per relay. The look-ahead replays these steps on a
 * copy of the memory and skips minutes that have no configured time.
 */
#include "automation/schedule_step.h"

#include <algorithm>
#include <map>

namespace relaisd {
namespace {

// Rounds toward minus infinity: floorDiv(-1, 1440) is -1 where plain division gives 0, so negative
// minutes land on the right day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct Candidate {
    int64_t civilMinute = 0;
    ScheduleAction action;
};

// Minutes from `civilMinute` to the next configured time after it, 1 to
// 1440, weekdays left aside.
int64_t minutesToNextTime(const std::vector<ScheduleRule>& rules, int64_t civilMinute) {
    const int64_t minute = civilMinute - floorDiv(civilMinute, 1440) * 1440;
    int64_t best = 1440;
    for (const ScheduleRule& rule : rules) {
        for (const std::optional<int>& at : {rule.onMinute, rule.offMinute}) {
            if (!at) continue;
            // E.g. minute 600 and a time of 605 give 5; a time of 600 gives 1440, the same time
            // the next day.
            const int64_t ahead = ((*at - minute - 1) % 1440 + 1440) % 1440 + 1;
            best = std::min(best, ahead);
        }
    }
    return best;
}

}  // namespace

// Day 0 gives (0 + 7 + 3) % 7 + 1 = 4, Thursday; the added 7 keeps negative days in range.
int isoWeekday(int64_t day) { return static_cast<int>((day % 7 + 7 + 3) % 7) + 1; }

std::vector<ScheduleAction> stepSchedules(const std::vector<ScheduleRule>& rules, ScheduleMemory& memory,
                                          const LocalTime& now) {
    const int64_t current = now.civilMinute();
    if (!memory.lastCivilMinute || current <= *memory.lastCivilMinute) {
        memory.lastCivilMinute = current;
        return {};
    }
    // Every entry comes within a week: older occurrences are never the newest.
    const int64_t after = std::max(*memory.lastCivilMinute, current - kCatchUpMinutes);
    std::map<int32_t, Candidate> newest;
    for (int64_t day = floorDiv(after, 1440); day <= now.day; ++day) {
        const auto weekday = static_cast<std::size_t>(isoWeekday(day));
        for (const ScheduleRule& rule : rules) {
            if (!rule.days[weekday]) continue;
            for (const bool on : {true, false}) {
                const std::optional<int>& at = on ? rule.onMinute : rule.offMinute;
                if (!at) continue;
                const int64_t civil = day * 1440 + *at;
                if (civil <= after || civil > current) continue;
                // Marked done even when a newer occurrence of the same relay wins, so a
                // passed-over occurrence never runs later.
                if (!memory.done.emplace(day, rule.relayId, *at, on).second) continue;
                auto [it, first] = newest.try_emplace(rule.relayId);
                // Days ascend and entries keep their order, so on equal minutes the later entry
                // replaces the earlier one.
                if (first || civil >= it->second.civilMinute)
                    it->second = {civil, ScheduleAction{rule.relayId, on, day, *at}};
            }
        }
    }
    memory.lastCivilMinute = current;
    // Only the last eight days are kept, which covers the week that a forward step looks back.
    std::erase_if(memory.done, [&now](const auto& entry) { return std::get<0>(entry) < now.day - kMemoryDays; });

    std::vector<Candidate> due;
    for (const auto& [id, candidate] : newest) due.push_back(candidate);
    // The stable sort gives occurrence order, and relays with equal minutes stay in ID order.
    std::stable_sort(due.begin(), due.end(),
                     [](const Candidate& a, const Candidate& b) { return a.civilMinute < b.civilMinute; });
    std::vector<ScheduleAction> out;
    for (const Candidate& c : due) out.push_back(c.action);
    return out;
}

WallClock::time_point nextMinuteBoundary(WallClock::time_point at, const LocalTime& local) {
    // E.g. 10:00:42.3 floors to 10:00:42, and second 42 adds 18 s to reach 10:01:00.
    const auto wholeSecond = std::chrono::floor<std::chrono::seconds>(at);
    return wholeSecond + std::chrono::seconds(60 - local.second);
}

std::optional<NextScheduleAction> nextScheduleAction(const std::vector<ScheduleRule>& rules,
                                                     const ScheduleMemory& memory, WallClock::time_point now,
                                                     const LocalTimeOf& localOf, std::chrono::minutes horizon) {
    if (rules.empty()) return std::nullopt;
    ScheduleMemory trial = memory;
    LocalTime local = localOf(now);
    if (!trial.lastCivilMinute) trial.lastCivilMinute = local.civilMinute();
    WallClock::time_point at = now;
    const WallClock::time_point end = now + horizon;
    auto stepTo = [&](WallClock::time_point next) -> std::optional<NextScheduleAction> {
        at = next;
        local = localOf(at);
        std::vector<ScheduleAction> run = stepSchedules(rules, trial, local);
        if (run.empty()) return std::nullopt;
        return NextScheduleAction{run.front(), at, local};
    };
    while (at < end) {
        const WallClock::time_point boundary = nextMinuteBoundary(at, local);
        const int64_t gap = minutesToNextTime(rules, local.civilMinute());
        if (gap > 1) {
            // Straight to the minute before the next configured time, when
            // the offset stays the same on the way; else minute by minute.
            const WallClock::time_point ahead = boundary + std::chrono::minutes(gap - 2);
            const LocalTime there = localOf(ahead);
            if (there.civilMinute() == local.civilMinute() + gap - 1 && there.offsetS == local.offsetS) {
                at = ahead;
                local = there;
                trial.lastCivilMinute = local.civilMinute();
                continue;
            }
        }
        // An action found at or past the horizon counts as none; a time on a day the rule skips
        // finds nothing, and the loop goes on.
        if (auto found = stepTo(boundary)) return found->at < end ? found : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace relaisd
