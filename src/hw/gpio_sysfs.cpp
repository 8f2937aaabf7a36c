/*
 * Drives GPIOs through sysfs. makeSysfsDrive returns a closure over shared State: the first call
 * that succeeds exports the GPIO if needed, waits for its files and sets the direction, and only
 * then marks the GPIO as an output. Later calls just write the value. registerSysfsPins makes one
 * pin per global number of every chip and names it. Processor pin numbers are added in a second
 * loop, after all global numbers.
 */
#include "hw/gpio_sysfs.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hw/sysfs_file.h"

namespace relaisd {
namespace {

constexpr std::chrono::milliseconds kPollInterval(10);

// udev may take a moment to make the exported GPIO's files appear.
bool waitForFile(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    // Existence is checked before the deadline, so a file that is already there returns true at
    // once, even with a zero wait. An error from exists counts as not there yet.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::error_code ec;
    while (!std::filesystem::exists(file, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

}  // namespace

std::function<Status(Level)> makeSysfsDrive(std::filesystem::path classDir, unsigned number,
                                            std::chrono::milliseconds appearWait) {
    struct State {
        std::filesystem::path classDir;
        unsigned number;
        std::chrono::milliseconds appearWait;
        // Set only after the direction write succeeds. Until then each call repeats the export
        // check, the wait and the direction write, so a failed first drive is retried in full.
        bool isOutput = false;
    };
    auto state = std::make_shared<State>(State{std::move(classDir), number, appearWait});
    // The state is held by shared_ptr, so every copy of the returned std::function sees and sets
    // the same isOutput.
    return [state](Level level) -> Status {
        std::string numberText = std::to_string(state->number);
        std::filesystem::path gpioDir = state->classDir / ("gpio" + numberText);
        if (state->isOutput) {
            Status set = writeAttribute(gpioDir / "value", level == Level::High ? "1" : "0");
            if (!set) return wrapError("GPIO " + numberText + " lässt sich nicht setzen: ", set.error());
            return {};
        }
        std::error_code ec;
        // A GPIO whose directory already exists is not exported again.
        if (!std::filesystem::exists(gpioDir, ec)) {
            Status exported = writeAttribute(state->classDir / "export", numberText);
            if (!exported) return wrapError("GPIO " + numberText + " lässt sich nicht exportieren: ", exported.error());
        }
        std::filesystem::path direction = gpioDir / "direction";
        if (!waitForFile(direction, state->appearWait)) {
            return makeError("GPIO " + numberText + ": " + direction.string() + " erscheint nicht nach dem Export");
        }
        Status configured = writeAttribute(direction, level == Level::High ? "high" : "low");
        if (!configured) {
            return wrapError("GPIO " + numberText + " lässt sich nicht als Ausgang einrichten: ", configured.error());
        }
        state->isOutput = true;
        return {};
    };
}

Status registerSysfsPins(GpioRegistry& registry, const std::filesystem::path& classDir,
                         const std::vector<SysfsGpioChip>& numbering) {
    // An empty numbering is the only failure; once there is a chip, this function always returns
    // success.
    if (numbering.empty()) return makeError("keine GPIO-Chips unter " + classDir.string());
    std::vector<unsigned> bases;
    bases.reserve(numbering.size());
    for (const SysfsGpioChip& chip : numbering) bases.push_back(chip.base);
    std::optional<unsigned> processor = processorChipBase(bases);
    std::vector<std::pair<unsigned, std::shared_ptr<GpioPin>>> processorPins;
    for (const SysfsGpioChip& chip : numbering) {
        // Example: a chip with base 512 and ngpio 54 gets numbers 512 to 565, each with its own
        // pin and drive.
        for (unsigned number = chip.base; number < chip.base + chip.ngpio; ++number) {
            auto pin = std::make_shared<GpioPin>(GpioPin{"GPIO" + std::to_string(number), makeSysfsDrive(classDir, number)});
            // The result is ignored, so a "GPIO<n>" name that is already taken leaves that
            // number's pin unregistered without notice.
            addNumberNames(registry, number, pin);
            // Compares an unsigned with an optional, which is false when processor is none. The
            // stored offset number minus base becomes the processor pin number.
            if (chip.base == processor) processorPins.emplace_back(number - chip.base, pin);
        }
    }
    // The processor's pin numbers last: they never displace a global number.
    for (const auto& [number, pin] : processorPins) addNumberNames(registry, number, pin);
    return {};
}

}  // namespace relaisd
