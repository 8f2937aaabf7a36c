// Plain POSIX file access shared by the configuration, the page template and
// the sysfs GPIO driver: an owning descriptor and a whole-file read whose
// errors carry the system's own text.
#pragma once

#include <unistd.h>

#include <string>

#include "core/result.h"

namespace relaisd {

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole content of `path`; failures read "open <path>: <system text>"
// or "read <path>: <system text>" (a directory gives "Is a directory").
Result<std::string> readWholeFile(const std::string& path);

}  // namespace relaisd
