/*
 * Opens each "gpiochip*" node under a directory and reads the chip's name, label and one name per
 * line offset into a ChipDescription. It then gives the chips their global bases from the sysfs
 * numbering and passes them to registerChipLines, together with a factory that builds an
 * OutputLine for a given chip index and offset. Every OutputLine of a chip holds the same shared
 * chip handle, so the chip stays open while any of its pins' drives exists. A line is requested
 * from the kernel only on its first drive; later drives just set its value.
 */
#include "hw/gpio_cdev.h"

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/log.h"
#include "core/owned.h"

namespace relaisd {
namespace {

using GpioChip = Owned<gpiod_chip, gpiod_chip_close>;
using RequestedLine = Owned<gpiod_line, gpiod_line_release>;
using ChipHandle = std::shared_ptr<gpiod_chip>;  // shared by the chip's lines

constexpr const char* kConsumer = "relaisd";

// gpiod_chip_open returns null on failure with errno set, which gives an empty handle;
// registerCdevChips checks for that and reads errno for its log line.
ChipHandle openChip(const std::filesystem::path& device) { return GpioChip(gpiod_chip_open(device.c_str())); }

// One line of an open chip, requested as an output on its first drive. The
// request lives as long as the pin, which is the life of the process.
struct OutputLine {
    ChipHandle chip;  // the line belongs to the chip: keep it open
    std::string chipName;
    unsigned offset = 0;
    // Stays empty until a request succeeds: whether it is empty is what tells drive to request the
    // line or just set its value.
    RequestedLine requested;

    OutputLine(ChipHandle c, std::string name, unsigned o) : chip(std::move(c)), chipName(std::move(name)), offset(o) {}

    std::string describe() const { return "GPIO-Leitung " + std::to_string(offset) + " von " + chipName; }

    Status drive(Level level) {
        int value = level == Level::High ? 1 : 0;
        if (requested) {
            if (gpiod_line_set_value(requested.get(), value) < 0) {
                return makeError(describe() + " lässt sich nicht setzen: " + std::strerror(errno));
            }
            return {};
        }
        gpiod_line* line = gpiod_chip_get_line(chip.get(), offset);
        if (!line) return makeError(describe() + " nicht verfügbar: " + std::strerror(errno));
        // Output with the wanted level as its initial value, so the line
        // never shows another level; pull resistors off. Kernels before the
        // bias flags refuse them with EINVAL: ask again without.
        int rc = gpiod_line_request_output_flags(line, kConsumer, GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE, value);
        if (rc < 0 && errno == EINVAL) rc = gpiod_line_request_output_flags(line, kConsumer, 0, value);
        if (rc < 0) return makeError(describe() + " lässt sich nicht als Ausgang anfordern: " + std::strerror(errno));
        // Taken only after a successful request, so a failed request leaves the line unrequested
        // and the next drive tries the whole request again.
        requested.reset(line);
        return {};
    }
};

// libgpiod may return null for a chip or line name; that becomes "", which the naming rules treat
// as no name.
std::string textOr(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

std::vector<std::filesystem::path> listGpioChipDevices(const std::filesystem::path& devDir) {
    std::vector<std::filesystem::path> devices;
    std::error_code ec;
    // With the error_code overloads, a missing or unreadable devDir gives an empty list instead of
    // throwing, and an error partway through stops the scan while keeping the nodes found so far.
    for (std::filesystem::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("gpiochip")) devices.push_back(it->path());
    }
    // Plain path order, so "gpiochip10" comes before "gpiochip2". The same order goes to
    // registerChipLines, where it decides which chip keeps an unprefixed line name.
    std::sort(devices.begin(), devices.end());
    return devices;
}

Status registerCdevChips(GpioRegistry& registry, const std::filesystem::path& devDir,
                         const std::vector<SysfsGpioChip>& numbering) {
    std::vector<std::filesystem::path> devices = listGpioChipDevices(devDir);
    std::vector<ChipHandle> handles;
    std::vector<ChipDescription> chips;
    for (const std::filesystem::path& device : devices) {
        ChipHandle chip = openChip(device);
        if (!chip) {
            logLine("GPIO-Chip " + device.string() + " lässt sich nicht öffnen: " + std::strerror(errno));
            continue;
        }
        ChipDescription description{textOr(gpiod_chip_name(chip.get())), textOr(gpiod_chip_label(chip.get())),
                                    std::nullopt, {}};
        unsigned lineCount = gpiod_chip_num_lines(chip.get());
        description.lineNames.reserve(lineCount);
        for (unsigned offset = 0; offset < lineCount; ++offset) {
            gpiod_line* line = gpiod_chip_get_line(chip.get(), offset);
            // A line that cannot be fetched still gets an empty slot, so an index into lineNames
            // is the line's offset and the list's size is the chip's line count, which
            // assignChipBases compares with ngpio.
            description.lineNames.push_back(line ? textOr(gpiod_line_name(line)) : std::string());
        }
        // Both vectors grow together and only for chips that opened, so index c names the same
        // chip in handles and chips; makeDrive depends on that.
        handles.push_back(std::move(chip));
        chips.push_back(std::move(description));
    }
    // No nodes at all is success; an error comes only when every node that exists failed to open.
    if (!devices.empty() && chips.empty()) {
        return makeError("keiner der GPIO-Chips unter " + devDir.string() + " lässt sich öffnen");
    }

    assignChipBases(chips, numbering);
    // The captures are by reference, which holds because registerChipLines calls makeDrive only
    // during this call. The OutputLine lives on in the returned drive.
    auto makeDrive = [&](size_t chipIndex, unsigned offset) -> std::function<Status(Level)> {
        auto line = std::make_shared<OutputLine>(handles[chipIndex], chips[chipIndex].name, offset);
        return [line](Level level) { return line->drive(level); };
    };
    for (const std::string& diagnostic : registerChipLines(registry, chips, makeDrive)) logLine(diagnostic);
    return {};
}

}  // namespace relaisd
