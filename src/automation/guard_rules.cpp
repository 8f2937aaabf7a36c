/*
 * Turns the configuration's guards into GuardRule values: ruleFrom checks one GuardConf field by
 * field and resolves its channel and relay, checkTogether compares it with the guards before it,
 * and guardRulesFrom runs both in order. It stops at the first error and prefixes it with the
 * element number counted from 1. The pulse times of the relay table are checked before any guard.
 */
#include "automation/guard_rules.h"

#include <array>
#include <cmath>

#include "automation/rule_target.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

// The fixed keys of the five channels in channel order: the fallback where a name is empty, and a
// second way to name a channel.
constexpr std::array<const char*, 5> kChannelKeys{"adc1_ch0", "adc1_ch1", "adc1_ch2", "adc1_ch3", "adc2_ch0"};

// An unset below, above or release is NaN, so this tells set from unset.
bool given(double value) { return !std::isnan(value); }

std::string number(double value) { return formatJsonNumber(value); }

// A configured name first (it is what people see), then the fixed key.
std::optional<std::size_t> channelIndex(const Config& c, const std::string& channel) {
    // An empty name never matches, so an unnamed channel is reachable only by its key; a
    // configured name equal to another channel's key wins over that key.
    const std::array<const std::string*, 5> names{&c.NameAdc1Ch0, &c.NameAdc1Ch1, &c.NameAdc1Ch2, &c.NameAdc1Ch3,
                                                  &c.NameAdc2Ch0};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i]->empty() && *names[i] == channel) return i;
    for (std::size_t i = 0; i < kChannelKeys.size(); ++i)
        if (channel == kChannelKeys[i]) return i;
    return std::nullopt;
}

Result<GuardRule> ruleFrom(const Config& c, const GuardConf& g) {
    GuardRule rule;
    if (g.Name.empty()) return makeError("\"name\" fehlt oder ist leer");
    rule.name = g.Name;

    auto channel = channelIndex(c, g.Channel);
    if (!channel)
        return makeError("\"channel\" \"" + g.Channel +
                         "\" ist kein Spannungskanal (ein Name aus name_adc… oder adc1_ch0 bis adc2_ch0)");
    rule.channel = *channel;
    rule.channelName = channelNamesOf(c)[*channel];

    // Both set or both unset fails: exactly one direction is allowed.
    if (given(g.Below) == given(g.Above)) return makeError("genau eines von \"below\" und \"above\" angeben");
    rule.below = given(g.Below);
    rule.threshold = rule.below ? g.Below : g.Above;
    const char* thresholdKey = rule.below ? "\"below\"" : "\"above\"";

    // Without release the guard releases at the threshold. E.g. below 11.5 with release 12.0 trips
    // under 11.5 and releases over 12.0, while release 11.0 is rejected as lying on the wrong
    // side.
    rule.release = given(g.Release) ? g.Release : rule.threshold;
    if (rule.below ? rule.release < rule.threshold : rule.release > rule.threshold)
        return makeError("\"release\" " + number(rule.release) + " liegt auf der falschen Seite von " + thresholdKey +
                         " " + number(rule.threshold) + " (muss " + (rule.below ? "mindestens" : "höchstens") +
                         " so groß sein)");

    // Zero is allowed: the guard then acts on the first reading past its value.
    if (g.ForS < 0) return makeError("\"for_s\" " + number(g.ForS) + " ist negativ");
    if (g.ReleaseForS < 0) return makeError("\"release_for_s\" " + number(g.ReleaseForS) + " ist negativ");
    rule.forS = g.ForS;
    rule.releaseForS = g.ReleaseForS;

    if (g.Action != "on" && g.Action != "off")
        return makeError("\"action\" muss \"on\" oder \"off\" sein, nicht \"" + g.Action + "\"");
    rule.holdOn = g.Action == "on";

    // ruleTarget only checks the ID here; its result is dropped and the rule keeps the raw ID.
    if (auto relay = ruleTarget(c, g.ID); !relay) return relay.error();
    rule.relayId = g.ID;
    rule.restore = g.Restore;
    return rule;
}

// Two guards must never want the same relay in two states, and at most one
// relay switched by exclusive mode (every ID but 1) may be held on: holding
// a second one on would mean switching the first one off.
Status checkTogether(const std::vector<GuardRule>& rules, std::size_t i) {
    const GuardRule& rule = rules[i];
    // Only earlier elements are compared, so each pair is checked once, when the later one is
    // added.
    for (std::size_t k = 0; k < i; ++k) {
        const GuardRule& other = rules[k];
        const std::string earlier = " (Element " + std::to_string(k + 1) + ")";
        if (other.name == rule.name)
            return makeError("Wächter \"" + rule.name + "\" steht schon in Element " + std::to_string(k + 1));
        if (other.relayId == rule.relayId && other.holdOn != rule.holdOn)
            return makeError("\"action\" widerspricht dem Wächter \"" + other.name + "\"" + earlier +
                             " auf demselben Relais");
        // ID 1 is outside exclusive mode, and two guards holding the same relay on don't conflict.
        // E.g. guards holding IDs 2 and 3 on fail, while guards holding 1 and 2 on pass.
        if (rule.holdOn && other.holdOn && rule.relayId != 1 && other.relayId != 1 && other.relayId != rule.relayId)
            return makeError("\"id\" " + std::to_string(rule.relayId) + ": der Wächter \"" + other.name + "\"" +
                             earlier + " hält schon Relais ID " + std::to_string(other.relayId) +
                             " eingeschaltet, und der Exklusiv-Modus lässt nur eines zu");
    }
    return {};
}

}  // namespace

// An empty name falls back to the fixed key, e.g. an unnamed third channel becomes adc1_ch2.
std::vector<std::string> channelNamesOf(const Config& c) {
    const std::array<const std::string*, 5> names{&c.NameAdc1Ch0, &c.NameAdc1Ch1, &c.NameAdc1Ch2, &c.NameAdc1Ch3,
                                                  &c.NameAdc2Ch0};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(names[i]->empty() ? kChannelKeys[i] : *names[i]);
    return out;
}

Result<std::vector<GuardRule>> guardRulesFrom(const Config& c) {
    // Every pulse_s is checked before any guard, so a bad pulse time is reported even without
    // guards.
    for (std::size_t i = 0; i < c.Relais.size(); ++i) {
        if (c.Relais[i].PulseS < 0)
            return makeError("\"relais_pins\": Element " + std::to_string(i + 1) + ": \"pulse_s\" " +
                             number(c.Relais[i].PulseS) + " ist negativ");
    }
    std::vector<GuardRule> rules;
    for (std::size_t i = 0; i < c.Guards.size(); ++i) {
        const std::string where = "\"guards\": Element " + std::to_string(i + 1) + ": ";
        Result<GuardRule> rule = ruleFrom(c, c.Guards[i]);
        if (!rule) return makeError(where + rule.error().text);
        rules.push_back(std::move(*rule));
        // Runs after the push, so it sees the new rule at index i and every rule before it.
        if (Status together = checkTogether(rules, i); !together) return makeError(where + together.error().text);
    }
    return rules;
}

}  // namespace relaisd
