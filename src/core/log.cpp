#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace relaisd {
namespace {

// One write(2) loop per call: no stdio buffer sits between us and the fd,
// so nothing printed is lost when the process ends through _exit.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, n);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void fatalStop(std::string_view message) {
    logLine(message);
    ::_exit(1);
}

}  // namespace relaisd
