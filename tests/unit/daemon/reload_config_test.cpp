// What a reload puts in force: the keys that wait for a restart, and the
// live State and holds of every relay kept whatever the file says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/reload.h"

namespace {

using relaisd::Config;
using relaisd::RelaisConf;

// Builds the configuration treated as running: a web port, an I2C bus with two ADC addresses, one
// named channel, three relays with the first and third on, and one guard. The first test changes a
// copy in one way per case and checks which keys keysNeedingRestart reports, and in what order.
// The second checks what reloadedConfig puts in force. It keeps the restart-bound keys and every
// relay's State and hold from the running side. It takes names, pulse times, guards, schedules and
// the sample interval from the file, but only while the relay table still matches.
Config running() {
    Config c;
    c.WebPort = ":8443";
    c.I2CBus = "1";
    c.ADS1115Address1 = 72;
    c.ADS1115Address2 = 73;
    c.NameAdc1Ch0 = "Batterie";
    c.FactorAdc1Ch0 = 1.0;
    c.Relais = {{1, "Hauptschalter", "GPIO17", true}, {2, "Licht", "", false}, {3, "Pumpe", "", true}};
    relaisd::GuardConf guard;
    guard.Name = "Tief";
    guard.Channel = "Batterie";
    guard.Below = 11.8;
    guard.ID = 1;
    guard.Action = "off";
    c.Guards = {guard};
    return c;
}

// Any difference in the relay table's count, IDs, order or GPIOs yields the single key
// relais_pins, however many relays differ. A pulse time alone yields nothing, but together with a
// reorder the table still counts as changed.
TEST(ReloadConfig, KeysThatNeedTheHardwareOrTheListener) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"nothing", [](Config&) {}, {}},
        {"names, factors, logins, MQTT, certificate, state directory",
         [](Config& c) {
             c.NameAdc1Ch0 = "Akku";
             c.FactorAdc1Ch0 = 2.5;
             c.Relais[1].Name = "Reserve";
             c.WebUsers = {{"anna", "$y$...", true}};
             c.MqttBroker = "mqtt://broker";
             c.StateDir = "/var/lib/relaisd";
             c.SSLCert = "other.pem";
         },
         {}},
        {"web_port", [](Config& c) { c.WebPort = ":9443"; }, {"web_port"}},
        {"sample_interval_ms, applied while running", [](Config& c) { c.SampleIntervalMs = 500; }, {}},
        {"i2c_bus and both addresses",
         [](Config& c) {
             c.I2CBus = "2";
             c.ADS1115Address1 = 74;
             c.ADS1115Address2 = 75;
         },
         {"i2c_bus", "ads1115_address_1", "ads1115_address_2"}},
        {"one relay more",
         [](Config& c) {
             c.Relais.push_back({4, "Heizung", "", false});
         },
         {"relais_pins"}},
        {"one relay fewer", [](Config& c) { c.Relais.pop_back(); }, {"relais_pins"}},
        {"an ID", [](Config& c) { c.Relais[2].ID = 9; }, {"relais_pins"}},
        {"the order", [](Config& c) { std::swap(c.Relais[1], c.Relais[2]); }, {"relais_pins"}},
        {"the main switch's GPIO", [](Config& c) { c.Relais[0].GPIO = "GPIO27"; }, {"relais_pins"}},
        {"a pulse time, applied by the reload", [](Config& c) { c.Relais[1].PulseS = 2; }, {}},
        {"a pulse time with another order",
         [](Config& c) {
             c.Relais[1].PulseS = 2;
             std::swap(c.Relais[1], c.Relais[2]);
         },
         {"relais_pins"}},
        {"a guard's threshold, applied by the reload", [](Config& c) { c.Guards[0].Below = 11.5; }, {}},
        {"a guard more, applied by the reload", [](Config& c) { c.Guards.push_back(c.Guards[0]); }, {}},
        {"no guards any more, applied by the reload", [](Config& c) { c.Guards.clear(); }, {}},
        {"schedules, applied by the reload",
         [](Config& c) {
             c.Schedules = {{2, "18:00", std::nullopt, {}}};
         },
         {}},
        {"the clock source",
         [](Config& c) {
             c.ClockSync = "trust";
             c.ClockSyncFile = "/run/synced";
         },
         {"clock_sync", "clock_sync_file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config next = running();
        c.change(next);
        // The file never carries live state, so next has every relay off while running() has
        // relays 1 and 3 on; a State difference alone must never count as a restart key.
        for (RelaisConf& r : next.Relais) r.State = false;  // a file never says
        // running() is called again, so both sides are independent copies built the same way.
        EXPECT_EQ(relaisd::keysNeedingRestart(running(), next), c.keys);
    }
}

// Each reloadedConfig call takes the running side first and the freshly read file second, and
// returns the configuration that then applies.
TEST(ReloadConfig, KeepsWhatWaitsForARestartAndEveryRelayState) {
    Config next = running();
    for (RelaisConf& r : next.Relais) r.State = false;
    next.Relais[2].Name = "Reserve Pumpe";
    next.NameAdc1Ch0 = "Akku";
    next.WebPort = ":9443";
    next.I2CBus = "2";
    next.SampleIntervalMs = 500;
    // next changes keys of both kinds at once, so one call shows which side each key comes from.
    Config inForce = relaisd::reloadedConfig(running(), next);
    EXPECT_EQ(inForce.WebPort, ":8443");
    EXPECT_EQ(inForce.I2CBus, "1");
    EXPECT_EQ(inForce.SampleIntervalMs, 500);  // the sampler and the history follow it
    EXPECT_EQ(inForce.NameAdc1Ch0, "Akku");
    ASSERT_EQ(inForce.Relais.size(), 3u);
    EXPECT_EQ(inForce.Relais[2].Name, "Reserve Pumpe");
    // The States come from the running side (on, off, on) even though next has all three off.
    EXPECT_TRUE(inForce.Relais[0].State);
    EXPECT_FALSE(inForce.Relais[1].State);
    EXPECT_TRUE(inForce.Relais[2].State);

    // A guard's hold is live state like State, kept until the guards let
    // go of it; the guards come with the reload.
    Config held = running();
    // The hold is set only on the running side, so it can only reach the result by being carried
    // over.
    held.Relais[0].HeldBy = {"Tief"};
    held.Relais[0].HeldState = true;
    // With the guards cleared in next, the hold still survives: the reload alone does not release
    // it.
    next.Guards.clear();
    inForce = relaisd::reloadedConfig(held, next);
    EXPECT_EQ(inForce.Relais[0].HeldBy, std::vector<std::string>{"Tief"});
    EXPECT_TRUE(inForce.Relais[0].HeldState);
    EXPECT_TRUE(inForce.Guards.empty());

    // Schedules come with the reload; the clock source stays as it started.
    next.Schedules = {{2, "18:00", "23:00", std::vector<int32_t>{1}}};
    // next asks for "trust", yet the result keeps "auto", the running side's value, because the
    // clock source waits for a restart.
    next.ClockSync = "trust";
    inForce = relaisd::reloadedConfig(running(), next);
    ASSERT_EQ(inForce.Schedules.size(), 1u);
    EXPECT_EQ(inForce.Schedules[0].Off, "23:00");
    EXPECT_EQ(inForce.ClockSync, "auto");

    // Pulse times come with the reload too.
    next.Relais[1].PulseS = 2;
    // The table still matches the running one here, so the new pulse time of 2 is taken.
    EXPECT_EQ(relaisd::reloadedConfig(running(), next).Relais[1].PulseS, 2);

    // A table that cannot be matched up stays as it runs, names and pulse
    // times included.
    next.Relais.push_back({4, "Heizung", "", false});
    // A fourth relay makes the tables differ, so all three running entries are kept: Pumpe stays
    // named and on, relay 2's pulse time of 2 from next falls back to 0, and the channel name
    // still comes from next.
    inForce = relaisd::reloadedConfig(running(), next);
    ASSERT_EQ(inForce.Relais.size(), 3u);
    EXPECT_EQ(inForce.Relais[2].Name, "Pumpe");
    EXPECT_TRUE(inForce.Relais[2].State);
    EXPECT_EQ(inForce.Relais[1].PulseS, 0);
    EXPECT_EQ(inForce.NameAdc1Ch0, "Akku");
}

}  // namespace
