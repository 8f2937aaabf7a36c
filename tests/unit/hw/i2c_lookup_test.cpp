// Bus enumeration from a /dev listing and lookup of configured bus names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_names.h"
#include "hw/i2c_bus.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;

// A fresh directory standing in for /dev, removed afterwards.
struct FakeDevDir {
    fs::path path;
    // mkdtemp replaces the XXXXXX in the buffer in place, which is why the pattern is a mutable
    // string and the path is read back from what it returns.
    explicit FakeDevDir(const std::vector<std::string>& files) {
        std::string pattern = (fs::temp_directory_path() / "relaisd-i2c-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        // Each name becomes a regular file holding one newline.
        for (const std::string& name : files) std::ofstream(path / name).put('\n');
    }
    // Removes the directory and everything in it once the case ends.
    ~FakeDevDir() { fs::remove_all(path); }
};

struct LookupCase {
    std::vector<std::string> files;
    std::string name;
    int expectedBus;            // -1: an error is expected
    std::string expectedError;  // whole error text
};

class BusLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(BusLookup, ResolvesConfiguredName) {
    const LookupCase& c = GetParam();
    FakeDevDir dev(c.files);
    I2cRegistry registry;
    // Registration must succeed even when the listing holds names that are not buses.
    ASSERT_TRUE(registerI2cBuses(registry, dev.path));

    Result<int> bus = lookupI2cBus(registry, c.name);
    // A non-negative expected bus means the name must resolve; otherwise the whole error text must
    // match.
    if (c.expectedBus >= 0) {
        ASSERT_TRUE(bus) << bus.error().text;
        EXPECT_EQ(*bus, c.expectedBus);
    } else {
        ASSERT_FALSE(bus) << "resolved to " << *bus;
        EXPECT_EQ(bus.error().text, c.expectedError);
    }
}

// Only i2c-10, i2c-2 and i2c-1 are buses; the other names, including i2c-x and the bare i2c-, must
// be ignored.
const std::vector<std::string> kBoard = {"i2c-10", "i2c-2", "i2c-1", "i2c-x", "i2c-", "null", "gpiochip0"};
// Sorted by name i2c-10 comes first; the lowest number is still 2.
const std::vector<std::string> kNoBusOne = {"i2c-10", "i2c-2", "i2c-9"};

// Accepted forms are the plain number (leading zeros and a single plus sign allowed), the I2C<n>
// alias and the /dev/i2c-<n> path, and the empty name picks the lowest number. A lowercase alias,
// a path without /dev, a zero-padded path, a leading space, a doubled or lone sign and an unknown
// number are all refused. With no bus at all, even a valid name gets the no-bus error instead of
// the not-found one.
INSTANTIATE_TEST_SUITE_P(
    Names, BusLookup,
    ::testing::Values(LookupCase{kBoard, "1", 1, ""},             //
                      LookupCase{kBoard, "I2C1", 1, ""},          //
                      LookupCase{kBoard, "/dev/i2c-1", 1, ""},    //
                      LookupCase{kBoard, "/dev/i2c-10", 10, ""},  //
                      LookupCase{kBoard, "01", 1, ""},            // number key after decimal parsing
                      LookupCase{kBoard, "+1", 1, ""},            // an optional sign, as in a relay ID
                      LookupCase{kBoard, "+010", 10, ""},         //
                      LookupCase{kBoard, "+-1", -1, "I2C-Bus \"+-1\" nicht gefunden"},
                      LookupCase{kBoard, "++1", -1, "I2C-Bus \"++1\" nicht gefunden"},
                      LookupCase{kBoard, "+", -1, "I2C-Bus \"+\" nicht gefunden"}, LookupCase{kBoard, "", 1, ""},  //
                      LookupCase{kNoBusOne, "", 2, ""},  // lowest number, not first name
                      LookupCase{kBoard, "i2c1", -1, "I2C-Bus \"i2c1\" nicht gefunden"},
                      LookupCase{kBoard, "i2c-1", -1, "I2C-Bus \"i2c-1\" nicht gefunden"},
                      LookupCase{kBoard, "3", -1, "I2C-Bus \"3\" nicht gefunden"},
                      LookupCase{kBoard, "/dev/i2c-x", -1, "I2C-Bus \"/dev/i2c-x\" nicht gefunden"},
                      LookupCase{kBoard, "/dev/i2c-01", -1, "I2C-Bus \"/dev/i2c-01\" nicht gefunden"},
                      LookupCase{kBoard, " 1", -1, "I2C-Bus \" 1\" nicht gefunden"},
                      LookupCase{{"null", "i2c-x"}, "", -1, "kein I2C-Bus gefunden"},
                      LookupCase{{}, "1", -1, "kein I2C-Bus gefunden"}),
    relaisd::testing_names::namedBy([](const LookupCase& c) {
        // Case names come from the looked-up name, with "empty" for the empty one and a suffix for
        // refused cases.
        return (c.name.empty() ? std::string("empty") : c.name) + (c.expectedBus < 0 ? " refused" : "");
    }));

TEST(BusEnumeration, EveryBusGetsItsThreeKeysAndNothingElse) {
    // i2c-abc and i2c-3x are left out because the part after the dash must be all digits.
    FakeDevDir dev({"i2c-2", "i2c-abc", "i2c-7", "i2c-3x"});
    I2cRegistry registry;
    ASSERT_TRUE(registerI2cBuses(registry, dev.path));
    EXPECT_EQ(registry.numbers, (std::set<int>{2, 7}));
    // The path key is rebuilt from the number, whatever directory was listed.
    EXPECT_EQ(registry.paths, (std::map<std::string, int, std::less<>>{{"/dev/i2c-2", 2}, {"/dev/i2c-7", 7}}));
    // Aliases are upper case with no dash, so only I2C2 and I2C7 exist.
    EXPECT_EQ(registry.aliases, (std::map<std::string, int, std::less<>>{{"I2C2", 2}, {"I2C7", 7}}));
}

TEST(BusEnumeration, UnreadableDirectoryIsReportedAndRegistersNothing) {
    I2cRegistry registry;
    // A directory that cannot be listed makes registration return a failed Status.
    Status listed = registerI2cBuses(registry, "/nonexistent-relaisd-dev");
    EXPECT_FALSE(listed);
    EXPECT_TRUE(registry.numbers.empty());
    // With nothing registered, even the empty name gets the no-bus error.
    EXPECT_EQ(lookupI2cBus(registry, "").error().text, "kein I2C-Bus gefunden");
}

}  // namespace
}  // namespace relaisd
