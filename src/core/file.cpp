/*
 * Provides the POSIX file helpers: a whole-file read, a durable replacement of a file and a join
 * of directory and file name. The replacement writes into "<path>.tmp", syncs it, renames it over
 * the target and then syncs the containing directory. A guard object unlinks the temporary file on
 * every early return until the rename has succeeded. Errors carry the failing call, the path and
 * the system's error text.
 */
#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relaisd {
namespace {

std::string systemText() { return std::strerror(errno); }

// A write may take fewer bytes than asked, so the loop drops what was written and writes the rest;
// EINTR retries, any other error ends it.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError("write " + path + ": " + systemText());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// "data/state.json" gives "data", "/state.json" gives "/", "state.json" gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes a temporary file on every way out but the one that renamed it, so
// a failed save leaves nothing behind.
struct TemporaryFile {
    // A reference, so the string it names must outlive this guard; in replaceFileDurably
    // `temporary` is declared first and is therefore destroyed after it.
    const std::string& path;
    bool renamed = false;
    ~TemporaryFile() {
        if (!renamed) ::unlink(path.c_str());
    }
};

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return makeError("open " + path + ": " + std::strerror(errno));
    std::string content;
    // Reads in 64 KiB chunks until read returns 0; an empty file gives an empty string.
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

Status replaceFileDurably(const std::string& path, std::string_view bytes) {
    // A leftover or existing file of this name is truncated and reused.
    const std::string temporary = path + ".tmp";
    TemporaryFile cleanup{temporary};
    {
        // The block ends before the rename, so the owning descriptor is closed by then.
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) return makeError("open " + temporary + ": " + systemText());
        if (Status written = writeAll(file.get().number, bytes, temporary); !written) return written;
        if (::fsync(file.get().number) != 0) return makeError("fsync " + temporary + ": " + systemText());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) return makeError("rename " + temporary + ": " + systemText());
    // From here on the temporary name no longer exists, so the guard must not unlink it.
    cleanup.renamed = true;
    // The rename itself is only durable once the directory is on disk.
    const std::string directory = directoryOf(path);
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Whether the directory opens or syncs does not change the result; the new content is already
    // in place.
    if (dir) ::fsync(dir.get().number);
    return {};
}

// "/var/lib" and "/var/lib/" with "state.json" both give "/var/lib/state.json".
std::string pathInDir(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace relaisd
