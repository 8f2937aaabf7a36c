// Startup drives the main-switch pin low; which line that is shows in the
// emulated board's trace. Each case names the pin differently.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.h"
#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// The processor's chip numbered as older kernels do (from 0) or as kernels
// from 6.2 on do (from 512); its lines named like a Raspberry Pi's or not
// named at all.
enum class Layout { Base0, Base512, Base512Unnamed };

// The default Raspberry-Pi-like chip plus an I/O expander (numbered from 504
// on older kernels, right after the processor's 54 lines on newer ones)
// whose line "STATUS_LED" repeats a name of the first chip.
json::object twoChipBoard(const std::string& interface, Layout layout = Layout::Base0) {
    json::object board = defaultBoard();
    json::array& chips = board["gpio_chips"].as_array();
    json::object& soc = chips[0].as_object();
    json::array& lines = soc["lines"].as_array();
    if (layout == Layout::Base512Unnamed)
        for (json::value& line : lines) line = "";
    lines[40] = "STATUS_LED";
    if (layout != Layout::Base0) soc["base"] = 512;
    chips.emplace_back(json::object{{"name", "gpiochip1"},
                                    {"label", "pcf8574"},
                                    {"base", layout == Layout::Base0 ? 504 : 566},
                                    {"lines", json::array{"MAIN_RELAY", "", "-", "STATUS_LED", "", "", "", ""}}});
    board["gpio_interface"] = interface;
    return board;
}

json::object configWithMainSwitch(const std::string& gpio) {
    json::object config = defaultConfig();
    config["relais_pins"].as_array()[0].as_object()["gpio"] = gpio;
    return config;
}

struct FoundCase {
    const char* interface;
    const char* gpio;
    const char* chip;
    int line;
    Layout layout = Layout::Base0;
};

class MainSwitchPin : public ::testing::TestWithParam<FoundCase> {};

TEST_P(MainSwitchPin, IsDrivenLowAtStartup) {
    const FoundCase& c = GetParam();
    DaemonRun daemon;
    DaemonOptions options;
    options.board = twoChipBoard(c.interface, c.layout);
    options.config = configWithMainSwitch(c.gpio);
    options.waitUntilListening = false;
    daemon.start(options);

    auto drive = daemon.waitForTrace([](const json::object& e) { return isEvent(e, "gpio"); }, 15s);
    ASSERT_TRUE(drive) << daemon.stderrText();
    EXPECT_EQ(json::value_to<std::string>((*drive)["chip"]), c.chip);
    EXPECT_EQ((*drive)["line"].to_number<int>(), c.line);
    EXPECT_EQ((*drive)["level"].to_number<int>(), 0);
    EXPECT_EQ(json::value_to<std::string>((*drive)["via"]), c.interface);
    EXPECT_EQ(daemon.stderrText().find("existiert nicht"), std::string::npos) << daemon.stderrText();
    // A well-formed board gives the hardware layer nothing to complain about.
    EXPECT_EQ(daemon.stderrText().find(" GPIO-"), std::string::npos) << daemon.stderrText();

    // Startup drives only the main switch: no other line moved.
    daemon.waitFor([&] { return daemon.exited() || daemon.listening(); }, 15s);
    EXPECT_EQ(eventsOf(daemon.trace(), "gpio").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, MainSwitchPin,
    ::testing::Values(FoundCase{"chardev", "GPIO17", "gpiochip0", 17},  // line name and number alike
                      FoundCase{"chardev", "17", "gpiochip0", 17},
                      FoundCase{"chardev", "MAIN_RELAY", "gpiochip1", 0},
                      FoundCase{"chardev", "STATUS_LED", "gpiochip0", 40},
                      FoundCase{"chardev", "gpiochip1-STATUS_LED", "gpiochip1", 3},
                      FoundCase{"chardev", "GPIO506", "gpiochip1", 2},  // unnamed line, by number
                      FoundCase{"chardev", "GPIO45", "gpiochip0", 45},
                      FoundCase{"sysfs", "GPIO17", "gpiochip0", 17},
                      FoundCase{"sysfs", "17", "gpiochip0", 17},
                      FoundCase{"sysfs", "505", "gpiochip1", 1},
                      // The processor's chip numbered from 512: 17 and GPIO17
                      // still mean its line 17, the global number works too.
                      FoundCase{"chardev", "17", "gpiochip0", 17, Layout::Base512},
                      FoundCase{"chardev", "GPIO17", "gpiochip0", 17, Layout::Base512},
                      FoundCase{"chardev", "GPIO529", "gpiochip0", 17, Layout::Base512},
                      FoundCase{"chardev", "45", "gpiochip0", 45, Layout::Base512},
                      FoundCase{"chardev", "GPIO567", "gpiochip1", 1, Layout::Base512},
                      FoundCase{"chardev", "GPIO17", "gpiochip0", 17, Layout::Base512Unnamed},
                      FoundCase{"chardev", "17", "gpiochip0", 17, Layout::Base512Unnamed},
                      FoundCase{"sysfs", "17", "gpiochip0", 17, Layout::Base512},
                      FoundCase{"sysfs", "GPIO529", "gpiochip0", 17, Layout::Base512},
                      FoundCase{"sysfs", "566", "gpiochip1", 0, Layout::Base512}),
    [](const ::testing::TestParamInfo<FoundCase>& info) {
        std::string name = std::string(info.param.interface) + "_" + info.param.gpio +
                           (info.param.layout == Layout::Base0           ? ""
                            : info.param.layout == Layout::Base512 ? "_base512"
                                                                   : "_base512_unnamed");
        return relaisd::testing_names::testName(name);
    });

struct MissingCase {
    const char* interface;
    const char* gpio;
};

class MissingMainSwitchPin : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingMainSwitchPin, StopsStartupWithTheFatalLine) {
    const MissingCase& c = GetParam();
    DaemonRun daemon;
    DaemonOptions options;
    options.board = twoChipBoard(c.interface);
    options.config = configWithMainSwitch(c.gpio);
    options.waitUntilListening = false;
    daemon.start(options);

    EXPECT_EQ(daemon.waitForExit(15s), 1);
    std::string expected = std::string(" GPIO-Pin ") + c.gpio + " existiert nicht\n";
    EXPECT_NE(daemon.stderrText().find(expected), std::string::npos) << daemon.stderrText();
    EXPECT_EQ(daemon.stdoutText(), "");
    EXPECT_TRUE(eventsOf(daemon.trace(), "gpio").empty());
}

INSTANTIATE_TEST_SUITE_P(Names, MissingMainSwitchPin,
                         ::testing::Values(MissingCase{"chardev", "gpio17"},            // wrong case
                                           MissingCase{"chardev", "main_relay"},        // wrong case
                                           MissingCase{"chardev", "gpiochip0-GPIO17"},  // no prefix on the first chip
                                           MissingCase{"sysfs", "MAIN_RELAY"},          // sysfs knows numbers only
                                           MissingCase{"sysfs", "GPIO512"}),            // past the last line
                         [](const ::testing::TestParamInfo<MissingCase>& info) {
                             return relaisd::testing_names::testName(std::string(info.param.interface) + "_" +
                                                                     info.param.gpio);
                         });

}  // namespace
}  // namespace relaisd::e2e
