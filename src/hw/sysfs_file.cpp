#include "hw/sysfs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/file.h"

namespace relaisd {
namespace {

Error systemError(const std::filesystem::path& file, int errorNumber) {
    return makeError(file.string() + ": " + std::strerror(errorNumber));
}

}  // namespace

std::optional<std::string> readAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = content.str();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

Status writeAttribute(const std::filesystem::path& file, std::string_view text) {
    // Blocking open on purpose: a FIFO standing in for the attribute opens
    // once its reader is there. O_TRUNC keeps a plain file from holding the
    // rest of a longer earlier value; sysfs and FIFOs ignore it.
    FileDescriptor out(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out) return systemError(file, errno);
    ssize_t written;
    do {
        written = ::write(out.get().number, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return systemError(file, errno);
    if (static_cast<size_t>(written) != text.size()) return makeError(file.string() + ": unvollständig geschrieben");
    return {};
}

}  // namespace relaisd
