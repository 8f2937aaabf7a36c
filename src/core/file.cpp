#include "core/file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace relaisd {

Result<std::string> readWholeFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return makeError("open " + path + ": " + std::strerror(errno));
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get().number, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError("read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace relaisd
