// The configuration's guards and pulse times: what starts, and the German
// line naming the field of what does not.
#include <gtest/gtest.h>

#include <string>

#include "automation/guard_rules.h"
#include "core/config.h"

namespace relaisd {
namespace {

// Channels 0 and 1 are named, and the relays have IDs 1, 3, 4 and 5. Relay 4, "Reserve", is the
// one the reserve case refuses. Relays 3 and 5 are the pair the exclusive-mode case refuses to
// hold on together, beside relay 1, the main switch.
Config baseConfig() {
    Config c;
    c.NameAdc1Ch0 = "Batterie";
    c.NameAdc1Ch1 = "Solar";
    c.Relais = {{1, "Hauptschalter", "GPIO17"}, {3, "Lüfter", ""}, {4, "Reserve", ""}, {5, "Pumpe", ""}};
    return c;
}

// A valid below-guard on relay 1. Each refusal case changes one field of it.
GuardConf lowBattery() {
    GuardConf g;
    g.Name = "Tiefentladung";
    g.Channel = "Batterie";
    g.Below = 11.8;
    g.ForS = 30;
    g.Release = 12.6;
    g.ReleaseForS = 300;
    g.ID = 1;
    g.Action = "off";
    return g;
}

// A channel is found by its configured name ("Batterie" is index 0) or, when unnamed, by its key
// ("adc2_ch0" is index 4). A NaN release falls back to the threshold, here 14.4, and action "on"
// sets holdOn.
TEST(GuardRules, ResolvesChannelDirectionAndRelay) {
    Config c = baseConfig();
    GuardConf hot = lowBattery();
    hot.Name = "Überspannung";
    hot.Channel = "adc2_ch0";  // unnamed channel by its key
    hot.Below = std::numeric_limits<double>::quiet_NaN();
    hot.Above = 14.4;
    hot.Release = std::numeric_limits<double>::quiet_NaN();  // the threshold itself
    hot.ID = 3;
    hot.Action = "on";
    c.Guards = {lowBattery(), hot};
    auto rules = guardRulesFrom(c);
    ASSERT_TRUE(rules.ok()) << rules.error().text;
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].channel, 0u);
    EXPECT_TRUE((*rules)[0].below);
    EXPECT_EQ((*rules)[0].release, 12.6);
    EXPECT_FALSE((*rules)[0].holdOn);
    EXPECT_EQ((*rules)[1].channel, 4u);
    EXPECT_EQ((*rules)[1].channelName, "adc2_ch0");
    EXPECT_FALSE((*rules)[1].below);
    EXPECT_EQ((*rules)[1].release, 14.4);
    EXPECT_TRUE((*rules)[1].holdOn);
}

// Each message names the list, the element counted from 1, and the field with its value. Later
// elements are checked against earlier ones, so a clash is reported on element 2.
TEST(GuardRules, RefusesWhatCannotWork) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::string error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"reserve relay", [](Config& c) { c.Guards[0].ID = 4; },
         "\"guards\": Element 1: \"id\" 4: 'Reserve' ist als Reserve geschützt und kann kein Ziel sein"},
        {"unknown relay", [](Config& c) { c.Guards[0].ID = 7; },
         "\"guards\": Element 1: \"id\" 7: kein Relais mit dieser ID in \"relais_pins\""},
        {"unknown channel", [](Config& c) { c.Guards[0].Channel = "Wind"; },
         "\"guards\": Element 1: \"channel\" \"Wind\" ist kein Spannungskanal (ein Name aus name_adc… oder "
         "adc1_ch0 bis adc2_ch0)"},
        {"release below a below threshold", [](Config& c) { c.Guards[0].Release = 11.5; },
         "\"guards\": Element 1: \"release\" 11.5 liegt auf der falschen Seite von \"below\" 11.8 (muss mindestens "
         "so groß sein)"},
        {"release above an above threshold",
         [nan](Config& c) {
             // The guard becomes an above-guard at 14 with a release of 14.5. That release is on
             // the wrong side, since it must not be greater than the threshold.
             c.Guards[0].Below = nan;
             c.Guards[0].Above = 14;
             c.Guards[0].Release = 14.5;
         },
         "\"guards\": Element 1: \"release\" 14.5 liegt auf der falschen Seite von \"above\" 14 (muss höchstens so "
         "groß sein)"},
        {"both below and above", [](Config& c) { c.Guards[0].Above = 15; },
         "\"guards\": Element 1: genau eines von \"below\" und \"above\" angeben"},
        {"neither below nor above", [nan](Config& c) { c.Guards[0].Below = nan; },
         "\"guards\": Element 1: genau eines von \"below\" und \"above\" angeben"},
        {"negative for_s", [](Config& c) { c.Guards[0].ForS = -1; }, "\"guards\": Element 1: \"for_s\" -1 ist negativ"},
        {"negative release_for_s", [](Config& c) { c.Guards[0].ReleaseForS = -0.5; },
         "\"guards\": Element 1: \"release_for_s\" -0.5 ist negativ"},
        {"no name", [](Config& c) { c.Guards[0].Name.clear(); }, "\"guards\": Element 1: \"name\" fehlt oder ist leer"},
        {"unknown action", [](Config& c) { c.Guards[0].Action = "aus"; },
         "\"guards\": Element 1: \"action\" muss \"on\" oder \"off\" sein, nicht \"aus\""},
        {"name twice", [](Config& c) { c.Guards.push_back(c.Guards[0]); },
         "\"guards\": Element 2: Wächter \"Tiefentladung\" steht schon in Element 1"},
        {"same relay, other action",
         [](Config& c) {
             // A second guard, renamed so the names do not clash, on the same relay with the
             // opposite action.
             c.Guards.push_back(c.Guards[0]);
             c.Guards[1].Name = "Zweiter";
             c.Guards[1].Action = "on";
         },
         "\"guards\": Element 2: \"action\" widerspricht dem Wächter \"Tiefentladung\" (Element 1) auf demselben "
         "Relais"},
        {"two card relays held on",
         [](Config& c) {
             // Both guards hold a relay on, relay 3 and relay 5, which the exclusive mode refuses.
             c.Guards[0].ID = 3;
             c.Guards[0].Action = "on";
             c.Guards.push_back(c.Guards[0]);
             c.Guards[1].Name = "Zweiter";
             c.Guards[1].ID = 5;
         },
         "\"guards\": Element 2: \"id\" 5: der Wächter \"Tiefentladung\" (Element 1) hält schon Relais ID 3 "
         "eingeschaltet, und der Exklusiv-Modus lässt nur eines zu"},
        {"negative pulse", [](Config& c) { c.Relais[1].PulseS = -2; },
         "\"relais_pins\": Element 2: \"pulse_s\" -2 ist negativ"},
    };
    // Every case starts from a fresh base config with one low-battery guard.
    for (const Case& k : cases) {
        Config c = baseConfig();
        c.Guards = {lowBattery()};
        k.change(c);
        auto rules = guardRulesFrom(c);
        ASSERT_FALSE(rules.ok()) << k.name;
        EXPECT_EQ(rules.error().text, k.error) << k.name;
    }
}

// None of these collides: two "off" guards may share a relay, one relay may be held on beside the
// main switch, and a release equal to the threshold is accepted.
TEST(GuardRules, AllowsWhatDoesNotCollide) {
    Config c = baseConfig();
    c.Guards = {lowBattery(), lowBattery(), lowBattery()};
    c.Guards[1].Name = "Auch aus";   // a second "off" guard on the same relay
    c.Guards[2].Name = "Lüfter an";  // one card relay held on, besides the main switch
    c.Guards[2].ID = 3;
    c.Guards[2].Action = "on";
    c.Guards[0].Release = 11.8;  // no hysteresis is allowed
    EXPECT_TRUE(guardRulesFrom(c).ok());
}

}  // namespace
}  // namespace relaisd
