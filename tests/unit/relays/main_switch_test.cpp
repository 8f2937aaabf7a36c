// Stage 5 and the stop path's switch-off against a fake GPIO registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/config.h"
#include "hw/hardware.h"
#include "relays/main_switch.h"

namespace relaisd {
namespace {

// One recorded drive: the pin's name and the level it was asked for. The defaulted equality lets a
// whole sequence of drives be compared in one EXPECT_EQ.
struct Drive {
    std::string pin;
    Level level;
    bool operator==(const Drive&) const = default;
};

// A registry whose pins record every drive; pins in `failing` refuse.
struct FakeGpio {
    GpioRegistry registry;
    // Only successful drives are appended, in call order; a pin listed in `failing` returns its
    // error and leaves no entry.
    std::vector<Drive> drives;

    // Each pin's function captures `this`, so drives made through a copy of `registry`, such as
    // `hardware.gpio`, still land in this object's `drives`. The FakeGpio must therefore outlive
    // every use of those pins.
    FakeGpio(std::vector<std::string> names, std::vector<std::string> failing = {}) {
        for (const std::string& name : names) {
            bool fails = std::find(failing.begin(), failing.end(), name) != failing.end();
            registry.pins[name] = std::make_shared<GpioPin>(GpioPin{name, [this, name, fails](Level level) -> Status {
                                                                        if (fails) return makeError("Gerät belegt");
                                                                        drives.push_back({name, level});
                                                                        return {};
                                                                    }});
        }
        // The alias lets an entry written as "17" resolve to GPIO17. The lookup is case-sensitive:
        // "gpio17" is neither a pin nor an alias and fails.
        registry.aliases["17"] = "GPIO17";
    }
};

// Every entry starts with State true, so the tests can check that setting up the main switch
// clears the flag on all entries.
std::vector<RelaisConf> table(std::vector<std::pair<int32_t, std::string>> entries) {
    std::vector<RelaisConf> relais;
    for (auto& [id, gpio] : entries) relais.push_back({id, "Relais " + std::to_string(id), gpio, /*State=*/true});
    return relais;
}

// Entries run in table order. ID 2 names an unknown pin and ID 3 names none, yet no error follows,
// because only ID 1 entries are looked up. "17" reaches GPIO17 through the alias. The map keeps
// the later ID 1 pin, GPIO27, and every entry's State ends false.
TEST(MainSwitch, EveryIdOnePinDrivenLowTheLastOneKept) {
    FakeGpio gpio({"GPIO17", "GPIO27"});
    auto relais = table({{2, "missing-but-ignored"}, {1, "17"}, {3, ""}, {1, "GPIO27"}});
    RelaisPinMap map;
    Status done = setUpMainSwitch(relais, gpio.registry, map);
    ASSERT_TRUE(done.ok()) << done.error().text;
    EXPECT_EQ(gpio.drives, (std::vector<Drive>{{"GPIO17", Level::Low}, {"GPIO27", Level::Low}}));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(1)->name, "GPIO27");
    for (const RelaisConf& r : relais) EXPECT_FALSE(r.State) << r.ID;
}

struct FailureCase {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> entries;
    std::string message;
    // Drives expected before the failing entry stops the setup: pins handled earlier stay Low.
    std::vector<Drive> drivesBefore;
};

// In the second case GPIO27 is driven Low, GPIO99 is missing, and GPIO17 after it is never
// touched. In the third case GPIO5 refuses, so its own error text "Gerät belegt" is wrapped in the
// configuration message and no drive is recorded.
TEST(MainSwitch, FailuresCarryTheFatalTextAndStopAtThatEntry) {
    const FailureCase cases[] = {
        {"wrong case", {{1, "gpio17"}}, "GPIO-Pin gpio17 existiert nicht", {}},
        {"earlier pin already low",
         {{1, "GPIO27"}, {1, "GPIO99"}, {1, "GPIO17"}},
         "GPIO-Pin GPIO99 existiert nicht",
         {{"GPIO27", Level::Low}}},
        {"drive refused",
         {{1, "GPIO5"}, {1, "GPIO17"}},
         "Pin-Konfiguration für GPIO5 fehlgeschlagen: Gerät belegt",
         {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry for each case keeps recorded drives from carrying over. GPIO5 is the
        // one pin set to refuse.
        FakeGpio gpio({"GPIO17", "GPIO27", "GPIO5"}, {"GPIO5"});
        auto relais = table(c.entries);
        RelaisPinMap map;
        Status done = setUpMainSwitch(relais, gpio.registry, map);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text, c.message);
        EXPECT_EQ(gpio.drives, c.drivesBefore);
    }
}

TEST(MainSwitch, WithoutIdOneNothingIsDriven) {
    FakeGpio gpio({"GPIO17"});
    auto relais = table({{2, "GPIO17"}, {9, "nope"}});
    RelaisPinMap map;
    ASSERT_TRUE(setUpMainSwitch(relais, gpio.registry, map).ok());
    EXPECT_TRUE(gpio.drives.empty());
    EXPECT_TRUE(map.empty());
    // Without an ID 1 entry the State flags are still cleared.
    EXPECT_FALSE(relais[0].State);

    // relaisMap is the global that mainSwitchOff reads; it is emptied here so that no pin is
    // found.
    relaisMap.clear();
    EXPECT_TRUE(mainSwitchOff().ok());  // no pin: nothing happens, nothing breaks
    EXPECT_TRUE(gpio.drives.empty());
}

// initMainSwitch takes the pins from the globals hardware.gpio and config.Relais and fills
// relaisMap. Its own Low drives are cleared at the next step, so only the later High and Low are
// compared, and both reach GPIO27, the last ID 1 entry.
TEST(MainSwitch, StageUsesTheGlobalsAndSwitchOffDrivesTheKeptPin) {
    FakeGpio gpio({"GPIO17", "GPIO27"});
    hardware.gpio = gpio.registry;
    config.Relais = table({{1, "GPIO17"}, {1, "GPIO27"}});
    relaisMap.clear();
    initMainSwitch();
    gpio.drives.clear();

    EXPECT_TRUE(driveMainSwitch(Level::High).ok());
    EXPECT_TRUE(mainSwitchOff().ok());
    EXPECT_EQ(gpio.drives, (std::vector<Drive>{{"GPIO27", Level::High}, {"GPIO27", Level::Low}}));
    // The globals are reset because their pins point into this test's local FakeGpio.
    relaisMap.clear();
    hardware.gpio = {};
}

// A pin refusing r times (r below 5) is driven r+1 times and ends in success. With 5 or more
// refusals, switch-off stops after exactly 5 drives and reports the last error text. For example,
// 1000 refusals still give only 5 drives.
TEST(MainSwitch, SwitchOffTriesAgainWhileThePinRefusesWithinItsBound) {
    struct Case {
        int refusals;  // drives that fail before one succeeds
        int drives;
        bool off;
    };
    const Case cases[] = {{0, 1, true}, {2, 3, true}, {4, 5, true}, {5, 5, false}, {1000, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusals);
        int drives = 0;
        // The pin is put straight into relaisMap[1]. Its function checks that every drive is Low
        // and counts drives through the reference to `drives`.
        relaisMap[1] = std::make_shared<GpioPin>(GpioPin{"GPIO17", [&](Level level) -> Status {
                                                             EXPECT_EQ(level, Level::Low);
                                                             if (drives++ < c.refusals)
                                                                 return makeError("Input/output error");
                                                             return {};
                                                         }});
        Status off = mainSwitchOff({5, std::chrono::milliseconds(1)});
        EXPECT_EQ(off.ok(), c.off);
        if (!c.off) {
            EXPECT_EQ(off.error().text, "Input/output error");
        }
        EXPECT_EQ(drives, c.drives);
    }
    relaisMap.clear();
}

TEST(MainSwitchDeathTest, MissingPinEndsStartupWithTheLoggerLine) {
    FakeGpio gpio({"GPIO17"});
    hardware.gpio = gpio.registry;
    config.Relais = table({{1, "gpio17"}});
    // The expected output is one line: a "YYYY/MM/DD HH:MM:SS " prefix and then the error text.
    // The pattern is anchored at both ends, and the exit code must be 1.
    EXPECT_EXIT(initMainSwitch(), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} GPIO-Pin gpio17 existiert nicht\n$");
    hardware.gpio = {};
}

}  // namespace
}  // namespace relaisd
