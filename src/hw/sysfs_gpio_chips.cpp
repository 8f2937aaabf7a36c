/*
 * Scans a sysfs GPIO class directory for "gpiochip" entries and reads each entry's base, ngpio and
 * label attributes through readAttribute. It returns the results in name order, and an entry that
 * cannot be read adds a diagnostic line instead of stopping the scan.
 */
#include "hw/sysfs_gpio_chips.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "hw/sysfs_file.h"

namespace relaisd {
namespace {

// Only plain digits are accepted. Missing or empty text, a sign, trailing characters or a value
// too large for unsigned gives nothing. readAttribute has already removed trailing white space, so
// "512\n" reads as 512.
std::optional<unsigned> parseUnsigned(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    unsigned value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::vector<SysfsGpioChip> readSysfsGpioChips(const std::filesystem::path& classDir,
                                              std::vector<std::string>& diagnostics) {
    std::vector<std::string> entries;
    std::error_code ec;
    // An iteration error silently ends the scan and keeps the entries found so far. A missing
    // directory therefore gives no chips and no diagnostic.
    for (std::filesystem::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry.starts_with("gpiochip")) entries.push_back(std::move(entry));
    }
    // The order is by text, so "gpiochip512" comes before "gpiochip64".
    std::sort(entries.begin(), entries.end());

    std::vector<SysfsGpioChip> chips;
    for (const std::string& entry : entries) {
        std::filesystem::path dir = classDir / entry;
        std::optional<unsigned> base = parseUnsigned(readAttribute(dir / "base"));
        std::optional<unsigned> ngpio = parseUnsigned(readAttribute(dir / "ngpio"));
        std::optional<std::string> label = readAttribute(dir / "label");
        // The label must be readable but may be empty.
        if (!base || !ngpio || !label) {
            diagnostics.push_back("GPIO-Chip " + dir.string() + " ohne lesbare Nummerierung, übergangen");
            continue;
        }
        chips.push_back({entry, *base, *label, *ngpio});
    }
    return chips;
}

}  // namespace relaisd
