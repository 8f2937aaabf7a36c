// Plain POSIX file access shared by the configuration, the page template and
// the sysfs GPIO driver: a whole-file read whose errors carry the system's
// own text (FileDescriptor, the owning descriptor, is in core/owned.h).
#pragma once

#include <string>

#include "core/owned.h"
#include "core/result.h"

namespace relaisd {

// The whole content of `path`; failures read "open <path>: <system text>"
// or "read <path>: <system text>" (a directory gives "Is a directory").
Result<std::string> readWholeFile(const std::string& path);

}  // namespace relaisd
