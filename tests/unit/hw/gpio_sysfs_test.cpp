// The sysfs GPIO side against a scratch directory standing in for
// /sys/class/gpio.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hw/gpio_sysfs.h"
#include "hw/sysfs_file.h"
#include "hw/sysfs_gpio_chips.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a new temporary directory standing in for the GPIO class directory, with an empty
// export file.
struct SysfsGpio : ::testing::Test {
    fs::path classDir;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-gpio-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        classDir = pattern;
        // export starts empty, so a read tells "never written" apart from a written number.
        write(classDir / "export", "");
    }
    void TearDown() override { fs::remove_all(classDir); }

    // Creates the parent directories first, so a gpioN attribute can be written in one call.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // As the kernel makes an attribute: there at once with its content, never
    // empty for a moment that a reader could write into.
    static void appear(const fs::path& file, const std::string& text) {
        // Writing to a side file and renaming it means a reader sees either no file or the full
        // content, never an empty file.
        write(file.string() + ".new", text);
        fs::rename(file.string() + ".new", file);
    }
    // "<missing>" tells an absent file apart from an empty one.
    static std::string read(const fs::path& file) { return readAttribute(file).value_or("<missing>"); }

    // Acts as a pin that is already exported: direction "in" and an empty value.
    void exportedGpio(unsigned n) {
        write(classDir / ("gpio" + std::to_string(n)) / "direction", "in");
        write(classDir / ("gpio" + std::to_string(n)) / "value", "");
    }
};

TEST_F(SysfsGpio, FirstDriveSetsDirectionWithLevelThenValue) {
    exportedGpio(17);
    auto drive = makeSysfsDrive(classDir, 17);
    ASSERT_TRUE(drive(Level::High).ok());
    // The first drive puts the level into direction as "high". An empty value shows that value was
    // not written.
    EXPECT_EQ(read(classDir / "gpio17/direction"), "high");
    EXPECT_EQ(read(classDir / "gpio17/value"), "");
    EXPECT_EQ(read(classDir / "export"), "");  // already exported: left alone

    ASSERT_TRUE(drive(Level::Low).ok());
    // Later drives write only "0" or "1" to value, and direction keeps "high".
    EXPECT_EQ(read(classDir / "gpio17/value"), "0");
    EXPECT_EQ(read(classDir / "gpio17/direction"), "high");
    ASSERT_TRUE(drive(Level::High).ok());
    EXPECT_EQ(read(classDir / "gpio17/value"), "1");
}

TEST_F(SysfsGpio, ExportsAndWaitsForTheDirectionFile) {
    // Stands in for the kernel and udev: the GPIO's files appear a little
    // after the number is written to "export".
    std::atomic<bool> stop{false};
    std::thread kernel([&] {
        while (!stop && read(classDir / "export") != "5") std::this_thread::sleep_for(5ms);
        if (stop) return;
        // The files appear 100 ms after the export, value before direction. The drive's default
        // wait must cover that delay.
        std::this_thread::sleep_for(100ms);
        appear(classDir / "gpio5/value", "");
        appear(classDir / "gpio5/direction", "in");
    });
    Status driven = makeSysfsDrive(classDir, 5)(Level::Low);
    // stop is set after the drive returns, so the thread also ends if export never received "5".
    stop = true;
    kernel.join();
    ASSERT_TRUE(driven.ok()) << driven.error().text;
    EXPECT_EQ(read(classDir / "gpio5/direction"), "low");
}

TEST_F(SysfsGpio, DirectionThatNeverAppearsIsAnErrorAndRetriedNextTime) {
    // A 50 ms wait for the direction file, which is never created.
    auto drive = makeSysfsDrive(classDir, 5, 50ms);
    Status driven = drive(Level::Low);
    ASSERT_FALSE(driven.ok());
    EXPECT_NE(driven.error().text.find("GPIO 5"), std::string::npos) << driven.error().text;
    // The export was written even though the GPIO's files never appeared.
    EXPECT_EQ(read(classDir / "export"), "5");

    // The pin was never made an output, so the next drive configures again.
    exportedGpio(5);
    ASSERT_TRUE(drive(Level::High).ok());
    EXPECT_EQ(read(classDir / "gpio5/direction"), "high");
}

TEST_F(SysfsGpio, UnwritableExportIsAnError) {
    fs::remove(classDir / "export");
    // A directory in place of the export file makes opening it for writing fail.
    fs::create_directory(classDir / "export");  // open for writing fails
    Status driven = makeSysfsDrive(classDir, 9, 50ms)(Level::Low);
    ASSERT_FALSE(driven.ok());
    EXPECT_NE(driven.error().text.find("exportieren"), std::string::npos) << driven.error().text;
}

TEST_F(SysfsGpio, ChipEntriesGiveNumberedPins) {
    // Each attribute ends in a newline, and label comparing equal to "expander" shows the newline
    // is stripped.
    write(classDir / "gpiochip0/base", "0\n");
    write(classDir / "gpiochip0/label", "pinctrl\n");
    write(classDir / "gpiochip0/ngpio", "4\n");
    write(classDir / "gpiochip500/base", "500\n");
    write(classDir / "gpiochip500/label", "expander\n");
    write(classDir / "gpiochip500/ngpio", "2\n");
    write(classDir / "gpiochip99/base", "99\n");  // no ngpio: left out, reported
    write(classDir / "gpiochip99/label", "broken\n");

    std::vector<std::string> diagnostics;
    std::vector<SysfsGpioChip> chips = readSysfsGpioChips(classDir, diagnostics);
    // gpiochip99 has no ngpio, so only two chips remain, with gpiochip0 before gpiochip500.
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_EQ(chips[0].entry, "gpiochip0");
    EXPECT_EQ(chips[1].entry, "gpiochip500");
    EXPECT_EQ(chips[1].base, 500u);
    EXPECT_EQ(chips[1].label, "expander");
    EXPECT_EQ(chips[1].ngpio, 2u);
    EXPECT_EQ(diagnostics.size(), 1u);

    GpioRegistry registry;
    ASSERT_TRUE(registerSysfsPins(registry, classDir, chips).ok());
    // Chip 0 gives 0 to 3 and chip 500 gives 500 and 501. GPIO4 and GPIO502 lie past each chip's
    // ngpio, and gpio3 fails on letter case.
    for (const char* name : {"GPIO0", "GPIO3", "3", "GPIO500", "501"})
        EXPECT_NE(lookupPin(registry, name), nullptr) << name;
    for (const char* name : {"GPIO4", "4", "GPIO99", "GPIO502", "gpio3"})
        EXPECT_EQ(lookupPin(registry, name), nullptr) << name;

    exportedGpio(501);
    // "501" resolves to the drive for global number 501, which writes under gpio501.
    ASSERT_TRUE(lookupPin(registry, "501")->drive(Level::High).ok());
    EXPECT_EQ(read(classDir / "gpio501/direction"), "high");
}

TEST_F(SysfsGpio, ProcessorChipNumberedFrom512KeepsItsPinNumbers) {
    write(classDir / "gpiochip512/base", "512\n");
    write(classDir / "gpiochip512/label", "pinctrl-bcm2711\n");
    write(classDir / "gpiochip512/ngpio", "4\n");
    write(classDir / "gpiochip516/base", "516\n");
    write(classDir / "gpiochip516/label", "expander\n");
    write(classDir / "gpiochip516/ngpio", "2\n");
    std::vector<std::string> diagnostics;
    GpioRegistry registry;
    ASSERT_TRUE(registerSysfsPins(registry, classDir, readSysfsGpioChips(classDir, diagnostics)).ok());
    // Base 512 plus offset 3 gives 515, so GPIO3 and GPIO515 are one pin.
    EXPECT_EQ(lookupPin(registry, "GPIO3"), lookupPin(registry, "GPIO515"));
    EXPECT_EQ(lookupPin(registry, "3"), lookupPin(registry, "515"));
    for (const char* name : {"GPIO0", "0", "GPIO512", "GPIO517"}) EXPECT_NE(lookupPin(registry, name), nullptr) << name;
    // Offsets run 0 to 3 on the 512 chip. 4 and 5 would be the expander's lines, which get only
    // global numbers.
    for (const char* name : {"GPIO4", "4", "5"}) EXPECT_EQ(lookupPin(registry, name), nullptr) << name;

    exportedGpio(515);
    // Driving "3" writes under gpio515, the global number.
    ASSERT_TRUE(lookupPin(registry, "3")->drive(Level::High).ok());
    EXPECT_EQ(read(classDir / "gpio515/direction"), "high");
}

TEST_F(SysfsGpio, NoChipsIsAFailedDriverAndAMissingDirectoryNoNumbering) {
    std::vector<std::string> diagnostics;
    // A missing directory yields no chips and no diagnostic.
    EXPECT_TRUE(readSysfsGpioChips(classDir / "absent", diagnostics).empty());
    EXPECT_TRUE(diagnostics.empty());
    GpioRegistry registry;
    // An empty chip list fails the driver.
    EXPECT_FALSE(registerSysfsPins(registry, classDir, {}).ok());
}

}  // namespace
}  // namespace relaisd
