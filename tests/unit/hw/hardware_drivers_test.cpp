// Driver registry of the hardware-access layer: dependency order, skipping
// and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hw/hardware.h"

namespace relaisd {
namespace {

// Drivers that write their name into `started` when they come up.
struct DriverSet {
    // Names in the order their start functions actually ran; drivers that failed or were never
    // started do not appear.
    std::vector<std::string> started;
    std::vector<HardwareDriver> drivers;

    // Each start closure captures `this`, so the DriverSet must stay where it is, neither copied
    // nor moved, for as long as its drivers may be started. It returns itself so calls can be
    // chained.
    DriverSet& add(std::string name, std::vector<std::string> prerequisites, bool applies = true, bool fails = false) {
        // The name is copied into the driver and again into the closure, so both the failure text
        // and the entry in `started` use the driver's own name.
        drivers.push_back({name, std::move(prerequisites), [applies] { return applies; },
                           [this, name, fails](Hardware&) -> Status {
                               // A failing driver returns before recording itself, which is how
                               // the expectations tell a started driver from a failed one.
                               if (fails) return makeError(name + " kaputt");
                               started.push_back(name);
                               return {};
                           }});
        return *this;
    }
};

TEST(HardwareDrivers, StartInDependencyOrder) {
    DriverSet set;
    set.add("gpio-cdev", {"gpio-numbering"})
        .add("board", {"gpio-cdev", "i2c"})
        .add("i2c", {})
        .add("gpio-numbering", {});
    Hardware hw;
    // The drivers are listed with users ahead of their prerequisites, so starting them in list
    // order would give a different sequence.
    auto records = startDrivers(set.drivers, hw);
    ASSERT_TRUE(records.ok()) << records.error().text;
    // The whole sequence is pinned, not just the order of each pair, so any change in how
    // independent drivers are placed shows up here.
    EXPECT_EQ(set.started, (std::vector<std::string>{"gpio-numbering", "gpio-cdev", "i2c", "board"}));
    // Every record must say Loaded; the driver's name is printed with any record that does not.
    for (const DriverRecord& r : *records) EXPECT_EQ(r.outcome, DriverOutcome::Loaded) << r.name;
}

struct UnorderableCase {
    const char* what;
    std::vector<HardwareDriver> drivers;
    const char* errorMentions;
};

TEST(HardwareDrivers, MissingPrerequisiteOrCycleFailsTheWhole) {
    auto driver = [](std::string name, std::vector<std::string> prerequisites) {
        return HardwareDriver{std::move(name), std::move(prerequisites), nullptr,
                              [](Hardware&) -> Status { return {}; }};
    };
    const UnorderableCase cases[] = {
        {"missing", {driver("a", {}), driver("b", {"a", "spi"})}, "spi"},
        {"cycle", {driver("a", {"c"}), driver("b", {"a"}), driver("c", {"b"})}, "Kreis"},
        {"self", {driver("a", {}), driver("b", {"b"})}, "Kreis"},
    };
    for (const UnorderableCase& c : cases) {
        SCOPED_TRACE(c.what);
        Hardware hw;
        int starts = 0;
        // A copy of the case, so each start can be replaced by one that counts into the local
        // `starts`.
        std::vector<HardwareDriver> drivers = c.drivers;
        for (HardwareDriver& d : drivers)
            d.start = [&starts](Hardware&) -> Status {
                ++starts;
                return {};
            };
        auto records = startDrivers(drivers, hw);
        ASSERT_FALSE(records.ok());
        // The error must name the missing prerequisite or contain the word used for a dependency
        // loop; a driver that depends on itself counts as a loop.
        EXPECT_NE(records.error().text.find(c.errorMentions), std::string::npos) << records.error().text;
        EXPECT_EQ(starts, 0);  // nothing is brought up from a broken set
    }
}

TEST(HardwareDrivers, SkipAndFailureAreRecordedNotFatal) {
    DriverSet set;
    set.add("gpio-numbering", {})
        .add("gpio-cdev", {"gpio-numbering"}, /*applies=*/false)
        .add("cdev-user", {"gpio-cdev"})  // prerequisite skipped: skipped too
        .add("i2c", {}, true, /*fails=*/true)
        .add("i2c-user", {"i2c"})  // prerequisite failed: skipped
        .add("gpio-sysfs", {"gpio-numbering"});
    Hardware hw;
    auto records = startDrivers(set.drivers, hw);
    // A failed driver does not fail the whole call; only a set that cannot be ordered does.
    ASSERT_TRUE(records.ok()) << records.error().text;
    EXPECT_EQ(set.started, (std::vector<std::string>{"gpio-numbering", "gpio-sysfs"}));

    std::map<std::string, DriverRecord> byName;
    for (const DriverRecord& r : *records) byName.emplace(r.name, r);
    // One record per driver, including those skipped or failed.
    ASSERT_EQ(byName.size(), 6u);
    EXPECT_EQ(byName.at("gpio-cdev").outcome, DriverOutcome::Skipped);
    EXPECT_EQ(byName.at("cdev-user").outcome, DriverOutcome::Skipped);
    EXPECT_EQ(byName.at("i2c").outcome, DriverOutcome::Failed);
    // The record keeps the exact text that the start function returned.
    EXPECT_EQ(byName.at("i2c").error, "i2c kaputt");
    EXPECT_EQ(byName.at("i2c-user").outcome, DriverOutcome::Skipped);
    EXPECT_EQ(byName.at("gpio-sysfs").outcome, DriverOutcome::Loaded);
}

TEST(HardwareDrivers, BoardDriversCanBeOrdered) {
    auto ordered = orderDrivers(boardDrivers());
    ASSERT_TRUE(ordered.ok()) << ordered.error().text;
    std::vector<std::string> names;
    for (const HardwareDriver& d : *ordered) names.push_back(d.name);
    auto position = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("gpio-numbering"), position("gpio-cdev"));
    EXPECT_LT(position("gpio-numbering"), position("gpio-sysfs"));
    // std::find gives names.size() when the name is absent, so this only checks that i2c-dev is
    // among the board drivers.
    EXPECT_LT(position("i2c-dev"), static_cast<long>(names.size()));
}

}  // namespace
}  // namespace relaisd
