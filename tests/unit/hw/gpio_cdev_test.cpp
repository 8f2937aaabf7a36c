// The character-device driver on a /dev without usable chips (the emulated
// board covers real chips end to end).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "hw/gpio_cdev.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own new temporary directory standing in for /dev, removed afterwards.
struct CdevDir : ::testing::Test {
    fs::path dev;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-dev-XXXXXX").string();
        // mkdtemp fills in the X's inside the string's own buffer, so on success pattern holds the
        // created path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dev = pattern;
    }
    void TearDown() override { fs::remove_all(dev); }
};

TEST_F(CdevDir, ListsOnlyGpioChipsInNameOrder) {
    // Empty regular files: listing goes by name alone.
    for (const char* name : {"gpiochip10", "i2c-1", "gpiochip2", "gpiochip0", "ttyS0"}) std::ofstream(dev / name);
    std::vector<fs::path> chips = listGpioChipDevices(dev);
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_EQ(chips[0].filename(), "gpiochip0");
    // gpiochip10 sorts before gpiochip2, so the order is plain string order, not numeric.
    EXPECT_EQ(chips[1].filename(), "gpiochip10");
    EXPECT_EQ(chips[2].filename(), "gpiochip2");
}

TEST_F(CdevDir, ChipsThatCannotBeOpenedFailTheDriverOnlyWhenNoneOpens) {
    GpioRegistry registry;
    EXPECT_TRUE(registerCdevChips(registry, dev, {}).ok());  // no chips: nothing to do

    // Listed as a chip by its name, but it cannot be opened as one.
    std::ofstream(dev / "gpiochip0") << "not a character device";
    // stderr is captured to count the logger's lines.
    testing::internal::CaptureStderr();
    Status registered = registerCdevChips(registry, dev, {});
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(registered.ok());
    EXPECT_NE(registered.error().text.find("GPIO-Chips"), std::string::npos) << registered.error().text;
    // One logger line naming the chip.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find((dev / "gpiochip0").string()), std::string::npos) << logged;
    // A failed chip leaves no pins in the registry.
    EXPECT_TRUE(registry.pins.empty());
}

}  // namespace
}  // namespace relaisd
