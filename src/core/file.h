// Plain POSIX file access shared by the configuration, the page template and
// the sysfs GPIO driver: a whole-file read whose errors carry the system's
// own text (FileDescriptor, the owning descriptor, is in core/owned.h).
#pragma once

#include <string>
#include <string_view>

#include "core/owned.h"
#include "core/result.h"

namespace relaisd {

// The whole content of `path`; failures read "open <path>: <system text>"
// or "read <path>: <system text>" (a directory gives "Is a directory").
Result<std::string> readWholeFile(const std::string& path);

// Writes a temporary file beside `path`, syncs it, renames it over `path`
// and syncs the directory, so a power cut leaves the old or the new file.
Status replaceFileDurably(const std::string& path, std::string_view bytes);

// The path of the file `name` in `dir`, which may end in a slash or not.
std::string pathInDir(const std::string& dir, std::string_view name);

}  // namespace relaisd
