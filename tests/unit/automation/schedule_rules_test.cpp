// The configuration's schedules as config.json writes them: what starts,
// and the German line naming the element and field of what does not.
#include <gtest/gtest.h>

#include <string>

#include "automation/schedule_rules.h"
#include "case_names.h"
#include "core/config.h"

namespace relaisd {
namespace {

// Every test document splices in this relay list. Ids 1, 3, 4 and 8 exist, so 9 in the faults
// below names no relay. Id 8 is the one the "reserve" case expects to be refused as a target.
const std::string kRelays =
    R"("relais_pins": [{"id": 1, "name": "Hauptschalter"}, {"id": 3, "name": "Licht"},
                       {"id": 4, "name": "Pumpe"}, {"id": 8, "name": "Notstrom-RESERVE"}])";

// The first error of decoding, then of the check; empty when all is well.
std::string firstError(const std::string& schedules) {
    // The schedules text is wrapped into a whole configuration, so each case only has to supply
    // the value of "schedules".
    Config c;
    const std::string json = "{" + kRelays + ", \"schedules\": " + schedules + "}";
    // Decoding runs first, and a failure there returns before the check. Type faults, such as a
    // time written as 1800, therefore come back in the decoder's "Feld" wording and carry no
    // element number.
    if (Status decoded = decodeConfig(json, c); !decoded) return decoded.error().text;
    auto rules = scheduleRulesFrom(c);
    // An empty string means that decoding and the rule check both passed.
    return rules ? "" : rules.error().text;
}

// The second entry writes its key as "ID" and still resolves to relay 1, so the decoder accepts
// that spelling as well as "id".
TEST(ScheduleRules, ResolvesTimesAndDays) {
    Config c;
    ASSERT_TRUE(decodeConfig("{" + kRelays + R"(, "schedules": [
        {"id": 3, "on": "18:00", "off": "23:59", "days": [1, 2, 3, 4, 5]},
        {"ID": 1, "off": "00:00"}, {"id": 4, "on": "07:30", "days": [7, 7]}]})",
                             c));
    auto rules = scheduleRulesFrom(c);
    ASSERT_TRUE(rules.ok()) << rules.error().text;
    ASSERT_EQ(rules->size(), 3u);
    const ScheduleRule& evening = (*rules)[0];
    EXPECT_EQ(evening.relayId, 3);
    EXPECT_EQ(evening.relayName, "Licht");
    // Times become minutes after midnight: "18:00" is 18 * 60 = 1080.
    EXPECT_EQ(evening.onMinute, 18 * 60);
    EXPECT_EQ(evening.offMinute, 23 * 60 + 59);
    // The days array has eight slots indexed by weekday number, 1 = Monday to 7 = Sunday. Slot 0
    // stays false, so [1, 2, 3, 4, 5] sets slots 1 to 5.
    EXPECT_EQ(evening.days, (std::array<bool, 8>{false, true, true, true, true, true, false, false}));
    // A missing "on" is nullopt rather than 0, because 0 is a real time: the "off" of "00:00" on
    // the next line.
    EXPECT_EQ((*rules)[1].onMinute, std::nullopt);
    EXPECT_EQ((*rules)[1].offMinute, 0);
    // With "days" left out, all seven weekdays are set.
    EXPECT_EQ((*rules)[1].days, (std::array<bool, 8>{false, true, true, true, true, true, true, true}));
    // The repeated day in [7, 7] just sets Sunday once; it is no error.
    EXPECT_EQ((*rules)[2].days, (std::array<bool, 8>{false, false, false, false, false, false, false, true}));
    // clockText turns minutes back into zero-padded HH:MM: 7 * 60 + 30 = 450 gives "07:30".
    EXPECT_EQ(clockText(*(*rules)[2].onMinute), "07:30");
}

// A fault case: "what" names the instance, "schedules" is the raw JSON value, and "error" is the
// exact first error expected.
struct Fault {
    const char* what;
    const char* schedules;
    const char* error;
};

class ScheduleFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(ScheduleFaults, NameTheElementAndField) { EXPECT_EQ(firstError(GetParam().schedules), GetParam().error); }

// Element numbers in the messages count from 1. The "clash" case fails only because relay 3 is
// switched on and off at 18:00 on a shared day, day 2. The error is reported on the later element
// and names the earlier one.
const Fault kFaults[] = {
    {"unknown relay", R"([{"id": 3, "on": "18:00"}, {"id": 9, "on": "18:00"}])",
     R"("schedules": Element 2: "id" 9: kein Relais mit dieser ID in "relais_pins")"},
    {"reserve", R"([{"id": 8, "off": "18:00"}])",
     R"("schedules": Element 1: "id" 8: 'Notstrom-RESERVE' ist als Reserve geschützt und kann kein Ziel sein)"},
    {"hour 24", R"([{"id": 3, "on": "24:00"}])",
     R"("schedules": Element 1: "on" "24:00" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59))"},
    {"minute 60", R"([{"id": 3, "off": "12:60"}])",
     R"("schedules": Element 1: "off" "12:60" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59))"},
    {"one digit", R"([{"id": 3, "on": "7:30"}])",
     R"("schedules": Element 1: "on" "7:30" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59))"},
    {"seconds", R"([{"id": 3, "on": "07:30:00"}])",
     R"("schedules": Element 1: "on" "07:30:00" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59))"},
    {"empty time", R"([{"id": 3, "on": ""}])",
     R"("schedules": Element 1: "on" "" ist keine Uhrzeit (HH:MM, 00:00 bis 23:59))"},
    {"neither", R"([{"id": 3, "days": [1]}])",
     R"("schedules": Element 1: mindestens eines von "on" und "off" angeben)"},
    {"both null", R"([{"id": 3, "on": null, "off": null}])",
     R"("schedules": Element 1: mindestens eines von "on" und "off" angeben)"},
    {"same time", R"([{"id": 3, "on": "18:00", "off": "18:00"}])",
     R"("schedules": Element 1: "on" und "off" nennen dieselbe Uhrzeit 18:00)"},
    {"day 0", R"([{"id": 3, "on": "18:00", "days": [1, 0]}])",
     R"("schedules": Element 1: "days": Element 2: 0 ist kein Wochentag (1 = Montag bis 7 = Sonntag))"},
    {"day 8", R"([{"id": 3, "on": "18:00", "days": [8]}])",
     R"("schedules": Element 1: "days": Element 1: 8 ist kein Wochentag (1 = Montag bis 7 = Sonntag))"},
    {"empty days", R"([{"id": 3, "on": "18:00", "days": []}])",
     R"("schedules": Element 1: "days" ist leer (weglassen heißt: jeden Tag))"},
    {"clash", R"([{"id": 3, "on": "18:00", "days": [1, 2]}, {"id": 3, "off": "18:00", "days": [2]}])",
     R"("schedules": Element 2: widerspricht Element 1: Relais ID 3 zur selben Uhrzeit am selben Tag ein- und ausschalten)"},
    {"a time as a number", R"([{"id": 3, "on": 1800}])", R"(Feld "on": erwartet einen Text, gefunden eine Zahl)"},
    {"days as a number", R"([{"id": 3, "on": "18:00", "days": 1}])",
     R"(Feld "days": erwartet eine Liste von Ganzzahlen, gefunden eine Zahl)"},
    {"a day as text", R"([{"id": 3, "on": "18:00", "days": [1, "Di"]}])",
     R"(Feld "days": Element 2 ist ein Text, keine Ganzzahl)"},
    {"a day as a fraction", R"([{"id": 3, "on": "18:00", "days": [1.5]}])",
     R"(Feld "days": Element 1 ist 1.5, keine Ganzzahl)"},
    {"a day null", R"([{"id": 3, "on": "18:00", "days": [null]}])",
     R"(Feld "days": Element 1 ist null, keine Ganzzahl)"},
    {"a nested list", R"([{"id": 3, "on": "18:00", "days": [[1]]}])",
     R"(Feld "days": Element 1 ist ein Array, keine Ganzzahl)"},
    {"not a list", R"({"id": 3})", R"(Feld "schedules": erwartet eine Liste von Objekten, gefunden ein Objekt)"},
};

// Each instance is named after its "what" text.
INSTANTIATE_TEST_SUITE_P(Config, ScheduleFaults, ::testing::ValuesIn(kFaults),
                         testing_names::namedBy([](const Fault& f) { return std::string(f.what); }));

TEST(ScheduleRules, TheSameTimeOnOtherDaysOrRelaysIsFine) {
    // The same minute is accepted when it falls on other days or on another relay. An exact repeat
    // of an "on" is accepted too: only an on and an off meeting on one relay, minute and day
    // conflict.
    EXPECT_EQ(firstError(R"([{"id": 3, "on": "18:00", "days": [1]}, {"id": 3, "off": "18:00", "days": [2]},
                             {"id": 4, "off": "18:00"}, {"id": 3, "on": "18:00", "days": [1]}])"),
              "");
    // An empty list is valid and yields no rules.
    EXPECT_EQ(firstError("[]"), "");
}

TEST(ScheduleRules, ClockSources) {
    Config c;
    // A default Config resolves to Auto, and its ClockSyncFile holds the systemd timesyncd flag
    // path.
    EXPECT_EQ(*clockSyncFrom(c), ClockSync::Auto);
    EXPECT_EQ(c.ClockSyncFile, "/run/systemd/timesync/synchronized");
    for (auto [text, source] : {std::pair{"timesyncd", ClockSync::Timesyncd}, std::pair{"kernel", ClockSync::Kernel},
                                std::pair{"trust", ClockSync::Trust}}) {
        c.ClockSync = text;
        EXPECT_EQ(*clockSyncFrom(c), source) << text;
    }
    // Any word outside the four sources fails, and the message lists the accepted ones.
    c.ClockSync = "ntp";
    EXPECT_EQ(clockSyncFrom(c).error().text,
              R"(Feld "clock_sync": "ntp" ist keine Quelle ("auto", "timesyncd", "kernel" oder "trust"))");
}

}  // namespace
}  // namespace relaisd
