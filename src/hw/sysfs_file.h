// Small attribute files under /sys: read one value, write one value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace relaisd {

// The file's content without trailing white space; nothing when it cannot
// be read.
std::optional<std::string> readAttribute(const std::filesystem::path& file);

// Writes `text` in one write(2) to an open of the file (sysfs acts on each
// write as a whole).
Status writeAttribute(const std::filesystem::path& file, std::string_view text);

}  // namespace relaisd
