// GPIO name resolution against a plain description of the board's chips.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/gpio.h"
#include "hw/gpio_names.h"

namespace relaisd {
namespace {

using Line = std::pair<size_t, unsigned>;  // chip index, offset

// Builds a registry whose drives report which line they belong to.
struct FakeBoard {
    GpioRegistry registry;
    std::vector<std::string> diagnostics;
    std::optional<Line> lastDriven;

    explicit FakeBoard(const std::vector<ChipDescription>& chips) {
        diagnostics = registerChipLines(registry, chips, [this](size_t chip, unsigned offset) {
            return [this, chip, offset](Level) -> Status {
                lastDriven = Line{chip, offset};
                return {};
            };
        });
    }

    std::optional<Line> resolve(const std::string& name) {
        auto pin = lookupPin(registry, name);
        if (!pin) return std::nullopt;
        lastDriven.reset();
        EXPECT_TRUE(pin->drive(Level::High).ok());
        return lastDriven;
    }
};

std::vector<ChipDescription> sampleChips() {
    return {
        // Numbered from 0, with unnamed lines, placeholders and a name that
        // repeats on the same chip.
        {"gpiochip0", "pinctrl", 0u, {"RELAY", "", "_", "-", "LED", "NC", "NC"}},
        // Numbered from 504; repeats RELAY of chip 0, and one line is named
        // like a bare number of chip 0.
        {"gpiochip1", "expander", 504u, {"RELAY", "BUTTON", "", "4"}},
        // Not numbered: only its line names.
        {"gpiochip2", "unnumbered", std::nullopt, {"RELAY", "X"}},
    };
}

struct NameCase {
    const char* name;
    std::optional<Line> line;
};

TEST(GpioNames, ResolveAsTheNamingRulesSay) {
    FakeBoard board(sampleChips());
    const NameCase cases[] = {
        {"RELAY", Line{0, 0}},            // first chip keeps the plain name
        {"gpiochip1-RELAY", Line{1, 0}},  // repeats get the chip's name
        {"gpiochip2-RELAY", Line{2, 0}},
        {"gpiochip0-RELAY", std::nullopt},  // the first chip gets no prefix
        {"relay", std::nullopt},            // letter case counts
        {"Relay", std::nullopt},
        {"BUTTON", Line{1, 1}},
        {"X", Line{2, 1}},
        {"GPIO0", Line{0, 0}},  // global numbers: base + offset
        {"0", Line{0, 0}},
        {"GPIO1", Line{0, 1}},  // an unnamed line still has its number
        {"1", Line{0, 1}},
        {"GPIO2", Line{0, 2}},
        {"GPIO504", Line{1, 0}},
        {"506", Line{1, 2}},
        {"gpio504", std::nullopt},
        {"Gpio504", std::nullopt},
        {"GPIO7", std::nullopt},  // past the end of chip 0
        {"GPIO503", std::nullopt},
        {"GPIO 4", std::nullopt},  // nothing else is parsed
        {"04", std::nullopt},
        {"_", std::nullopt},  // placeholders are no names
        {"-", std::nullopt},
        {"", std::nullopt},
        {"NC", Line{0, 5}},  // the first of a repeat on one chip
        {"gpiochip0-NC", std::nullopt},
        {"GPIO6", Line{0, 6}},  // the second NC only by number
        {"4", Line{1, 3}},      // a real line name wins over the number alias
        {"GPIO4", Line{0, 4}},
        {"LED", Line{0, 4}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.resolve(c.name), c.line);
    }
}

TEST(GpioNames, NamesOfOneLineShareOnePin) {
    FakeBoard board(sampleChips());
    EXPECT_EQ(lookupPin(board.registry, "RELAY"), lookupPin(board.registry, "GPIO0"));
    EXPECT_EQ(lookupPin(board.registry, "GPIO0"), lookupPin(board.registry, "0"));
    EXPECT_EQ(lookupPin(board.registry, "RELAY")->name, "RELAY");
    EXPECT_EQ(lookupPin(board.registry, "GPIO1")->name, "GPIO1");
    EXPECT_EQ(lookupPin(board.registry, "gpiochip1-RELAY")->name, "gpiochip1-RELAY");
}

TEST(GpioNames, RepeatOnOneChipIsReported) {
    FakeBoard board(sampleChips());
    ASSERT_EQ(board.diagnostics.size(), 1u);
    EXPECT_NE(board.diagnostics[0].find("NC"), std::string::npos);
}

TEST(GpioNames, LineNamedLikeAnotherLinesNumberKeepsIt) {
    // Chip 1's line 0 is named GPIO3, which is also chip 0's line 3 by
    // number: the line name stands, the number names of chip 0's line are
    // left out (and reported) rather than pointing at the wrong line.
    FakeBoard board({{"gpiochip0", "a", 0u, {"", "", "", ""}}, {"gpiochip1", "b", 100u, {"GPIO3"}}});
    EXPECT_EQ(board.resolve("GPIO3"), (Line{1, 0}));
    EXPECT_EQ(board.resolve("3"), std::nullopt);
    EXPECT_EQ(board.resolve("GPIO100"), (Line{1, 0}));
    EXPECT_EQ(board.diagnostics.size(), 1u);
}

// Kernels from 6.2 on number the processor's chip from 512. Its pins keep
// their numbers GPIO<n>/<n> (line n), beside the global ones, with or
// without "GPIO<n>" line names and beside an I2C expander.
TEST(GpioNames, ProcessorPinsKeepTheirNumbersOnADynamicallyNumberedKernel) {
    struct Layout {
        const char* name;
        std::vector<ChipDescription> chips;
        std::vector<NameCase> cases;
    };
    const std::vector<std::string> piNames = {"ID_SDA", "ID_SCL", "GPIO2", "GPIO3", "GPIO4", "GPIO5"};
    const std::vector<std::string> unnamed(6);
    const Layout layouts[] = {
        {"named lines, base 512, expander",
         {{"gpiochip0", "pinctrl-bcm2711", 512u, piNames}, {"gpiochip1", "pcf8574", 518u, {"P0", "P1"}}},
         {{"GPIO4", Line{0, 4}},
          {"4", Line{0, 4}},
          {"GPIO516", Line{0, 4}},
          {"516", Line{0, 4}},
          {"0", Line{0, 0}},
          {"GPIO518", Line{1, 0}},
          {"519", Line{1, 1}},
          {"P1", Line{1, 1}},
          {"6", std::nullopt},
          {"GPIO6", std::nullopt}}},  // the expander has no processor numbers
        {"unnamed lines, base 512",
         {{"gpiochip0", "soc", 512u, unnamed}},
         {{"GPIO4", Line{0, 4}}, {"4", Line{0, 4}}, {"GPIO516", Line{0, 4}}}},
        {"expander registered first still above the processor's chip",
         {{"gpiochip0", "pcf8574", 560u, {"P0", "P1"}}, {"gpiochip1", "soc", 512u, unnamed}},
         {{"GPIO1", Line{1, 1}}, {"1", Line{1, 1}}, {"GPIO561", Line{0, 1}}}},
        {"numbered from 0: global numbers only",
         {{"gpiochip0", "soc", 0u, unnamed}, {"gpiochip1", "pcf8574", 504u, {"P0", "P1"}}},
         {{"GPIO4", Line{0, 4}}, {"504", Line{1, 0}}, {"GPIO516", std::nullopt}, {"GPIO0", Line{0, 0}}}},
        {"dynamic numbers below 512 (older kernels): global numbers only",
         {{"gpiochip0", "soc", 500u, unnamed}},
         {{"GPIO504", Line{0, 4}}, {"4", std::nullopt}}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        FakeBoard board(layout.chips);
        EXPECT_TRUE(board.diagnostics.empty()) << board.diagnostics.front();
        for (const NameCase& c : layout.cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(board.resolve(c.name), c.line);
        }
    }
}

TEST(GpioNames, AliasChainsAndLoops) {
    FakeBoard board(sampleChips());
    board.registry.aliases["MAIN"] = "HAUPT";
    board.registry.aliases["HAUPT"] = "506";  // alias of an alias of GPIO506
    board.registry.aliases["LOOP1"] = "LOOP2";
    board.registry.aliases["LOOP2"] = "LOOP1";
    board.registry.aliases["DANGLING"] = "NOWHERE";
    EXPECT_EQ(board.resolve("MAIN"), (Line{1, 2}));
    EXPECT_EQ(board.resolve("LOOP1"), std::nullopt);
    EXPECT_EQ(board.resolve("DANGLING"), std::nullopt);
}

TEST(GpioNames, ChipsGetTheBaseOfTheirSysfsEntry) {
    std::vector<ChipDescription> chips = {
        {"gpiochip0", "pinctrl", std::nullopt, std::vector<std::string>(4)},
        {"gpiochip1", "pcf8574", std::nullopt, std::vector<std::string>(8)},
        {"gpiochip2", "pcf8574", std::nullopt, std::vector<std::string>(8)},  // same kind twice
        {"gpiochip3", "pinctrl", std::nullopt, std::vector<std::string>(5)},  // count differs
        {"gpiochip4", "unknown", std::nullopt, std::vector<std::string>(4)},
    };
    std::vector<SysfsGpioChip> numbering = {
        {"gpiochip496", 496, "pcf8574", 8},
        {"gpiochip504", 504, "pcf8574", 8},
        {"gpiochip512", 512, "pinctrl", 4},
    };
    assignChipBases(chips, numbering);
    EXPECT_EQ(chips[0].base, 512u);
    EXPECT_EQ(chips[1].base, 496u);
    EXPECT_EQ(chips[2].base, 504u);
    EXPECT_EQ(chips[3].base, std::nullopt);
    EXPECT_EQ(chips[4].base, std::nullopt);
}

}  // namespace
}  // namespace relaisd
