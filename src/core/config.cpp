#include "core/config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"

#ifndef RELAISD_VERSION
#define RELAISD_VERSION "0.2.2"
#endif
#ifndef RELAISD_BUILD_DATE
#define RELAISD_BUILD_DATE "null"
#endif

namespace relaisd {

Config config;
std::string Version = RELAISD_VERSION;
std::string BuildDate = RELAISD_BUILD_DATE;

namespace {

// Reads a whole file with plain POSIX calls, so every failure (missing,
// unreadable, a directory) comes back with the system's own text.
Result<std::string> readWholeFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return makeError(std::string("open ") + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError(std::string("read ") + path + ": " + std::strerror(errno));
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

void loadVersionInfo() {
    auto content = readWholeFile("version.json");
    if (!content) return;
    VersionInfo info;
    if (!decodeVersionInfo(*content, info)) return;
    Version = info.Version;
    BuildDate = info.BuildDate;
}

void loadConfig() {
    auto content = readWholeFile("config.json");
    if (!content) fatalStop("Fehler beim Lesen der config.json: " + content.error().text);
    if (Status decoded = decodeConfig(*content, config); !decoded) {
        fatalStop("Fehler beim Parsen der config.json: " + decoded.error().text);
    }
}

std::pair<std::string, std::string> callbackGetVersion() { return {Version, BuildDate}; }

}  // namespace relaisd
