/*
 * Turns the configured schedules into rules: each entry's relay is checked through ruleTarget, its
 * "on" and "off" texts become minutes of the day, and its day list becomes a weekday set. Entries
 * are checked in order, and the first error stops everything, prefixed with the entry's 1-based
 * position. Each new rule is also compared with every earlier rule for the same relay on a shared
 * day, so that no minute asks for on and off at once.
 */
#include "automation/schedule_rules.h"

#include "automation/rule_target.h"

namespace relaisd {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// An absent time is no error and gives an empty value; only a present text that is not a valid
// HH:MM fails.
Result<std::optional<int>> timeField(const std::optional<std::string>& text, const char* key) {
    if (!text) return std::optional<int>();
    auto minute = minuteOfDay(*text);
    if (!minute)
        return makeError(std::string("\"") + key + "\" \"" + *text + "\" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59)");
    return std::optional<int>(*minute);
}

Result<ScheduleRule> ruleFrom(const Config& c, const ScheduleConf& s) {
    ScheduleRule rule;
    auto relay = ruleTarget(c, s.ID);
    if (!relay) return relay.error();
    rule.relayId = s.ID;
    rule.relayName = (*relay)->Name;

    auto on = timeField(s.On, "on");
    if (!on) return on.error();
    auto off = timeField(s.Off, "off");
    if (!off) return off.error();
    // A rule needs at least one time, and equal on and off times would contradict each other, e.g.
    // both "07:30".
    if (!*on && !*off) return makeError("mindestens eines von \"on\" und \"off\" angeben");
    if (*on && *off && **on == **off) return makeError("\"on\" und \"off\" nennen dieselbe Uhrzeit " + *s.On);
    rule.onMinute = *on;
    rule.offMinute = *off;

    // Without "days", every weekday from 1 to 7 counts; slot 0 stays false here as it does after
    // the list below, so equal rules compare equal.
    if (!s.Days) {
        rule.days.fill(true);
        rule.days[0] = false;
        return rule;
    }
    if (s.Days->empty()) return makeError("\"days\" ist leer (weglassen heißt: jeden Tag)");
    for (std::size_t k = 0; k < s.Days->size(); ++k) {
        const int32_t day = (*s.Days)[k];
        if (day < 1 || day > 7)
            return makeError("\"days\": Element " + std::to_string(k + 1) + ": " + std::to_string(day) +
                             " ist kein Wochentag (1 = Montag bis 7 = Sonntag)");
        // A day listed twice is simply set twice; slot 0 is never touched.
        rule.days[static_cast<std::size_t>(day)] = true;
    }
    return rule;
}

bool shareADay(const ScheduleRule& a, const ScheduleRule& b) {
    for (std::size_t d = 1; d <= 7; ++d)
        if (a.days[d] && b.days[d]) return true;
    return false;
}

// One relay, one minute, one day: on and off at once says nothing.
Status checkTogether(const std::vector<ScheduleRule>& rules, std::size_t i) {
    const ScheduleRule& rule = rules[i];
    // Only earlier entries are compared, so each pair is checked once, when the later one is
    // added.
    for (std::size_t k = 0; k < i; ++k) {
        const ScheduleRule& other = rules[k];
        if (other.relayId != rule.relayId || !shareADay(rule, other)) continue;
        const bool clash =
            (rule.onMinute && rule.onMinute == other.offMinute) || (rule.offMinute && rule.offMinute == other.onMinute);
        if (clash)
            return makeError("widerspricht Element " + std::to_string(k + 1) + ": Relais ID " +
                             std::to_string(rule.relayId) + " zur selben Uhrzeit am selben Tag ein- und ausschalten");
    }
    return {};
}

}  // namespace

std::optional<int> minuteOfDay(const std::string& text) {
    // Exactly five characters with the colon in the middle: "9:30" and "24:00" are refused, and
    // "09:30" gives 570.
    if (text.size() != 5 || !digit(text[0]) || !digit(text[1]) || text[2] != ':' || !digit(text[3]) || !digit(text[4]))
        return std::nullopt;
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return hour * 60 + minute;
}

// Expects 0 to 1439: 605 gives "10:05".
std::string clockText(int minute) {
    const int hour = minute / 60;
    const int rest = minute % 60;
    std::string text;
    text += static_cast<char>('0' + hour / 10);
    text += static_cast<char>('0' + hour % 10);
    text += ':';
    text += static_cast<char>('0' + rest / 10);
    text += static_cast<char>('0' + rest % 10);
    return text;
}

Result<std::vector<ScheduleRule>> scheduleRulesFrom(const Config& c) {
    std::vector<ScheduleRule> rules;
    for (std::size_t i = 0; i < c.Schedules.size(); ++i) {
        const std::string where = "\"schedules\": Element " + std::to_string(i + 1) + ": ";
        Result<ScheduleRule> rule = ruleFrom(c, c.Schedules[i]);
        if (!rule) return makeError(where + rule.error().text);
        rules.push_back(std::move(*rule));
        // The new rule is already pushed, so index i in rules is that rule.
        if (Status together = checkTogether(rules, i); !together) return makeError(where + together.error().text);
    }
    return rules;
}

Result<ClockSync> clockSyncFrom(const Config& c) {
    // The four names must match exactly, case included.
    if (c.ClockSync == "auto") return ClockSync::Auto;
    if (c.ClockSync == "timesyncd") return ClockSync::Timesyncd;
    if (c.ClockSync == "kernel") return ClockSync::Kernel;
    if (c.ClockSync == "trust") return ClockSync::Trust;
    return makeError("Feld \"clock_sync\": \"" + c.ClockSync +
                     "\" ist keine Quelle (\"auto\", \"timesyncd\", \"kernel\" oder \"trust\")");
}

}  // namespace relaisd
