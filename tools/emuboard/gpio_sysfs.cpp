// The sysfs GPIO interface: /sys/class/gpio/export and unexport, and for each
// exported pin gpioN/direction and gpioN/value, all FIFOs read by one thread
// (plain files would keep stale bytes from longer earlier writes).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "devices.h"
#include "gpio_lines.h"
#include "runtime.h"

namespace emuboard {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Tells handle how to parse the bytes read from a FIFO.
enum class Kind { Export, Unexport, Direction, Value };

// Export and Unexport entries leave the pin fields at their defaults. Value and Direction entries
// hold the chip index, the line offset and the global number (base plus offset).
struct Fifo {
    Kind kind;
    size_t chip = 0;
    size_t offset = 0;
    int number = 0;
};

fs::path sysRoot;
std::map<int, Fifo> fifos;  // by our read fd; only the sysfs thread touches it
// stopGpioSysfs writes one byte into the write end to wake the poll in run.
int wakePipe[2] = {-1, -1};
std::thread worker;

// EEXIST is accepted, so a FIFO left from an earlier export of the same pin is reused.
int openFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo " + path.string());
    // Opening a FIFO read-write does not block waiting for a writer, and this process's own write
    // side keeps read from returning EOF when the program closes its end.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never sees EOF
    if (fd < 0) throw std::runtime_error("open " + path.string());
    return fd;
}

// Unlike the chardev helper, a file that cannot be opened is skipped without an error.
void writeText(const fs::path& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

fs::path pinDir(size_t chip, int number) {
    return sysRoot / "devices/platform" / ("emuboard-gpio" + std::to_string(board.chips[chip].index)) / "gpio" /
           ("gpio" + std::to_string(number));
}

// Finds the chip whose range [base, base+lines) holds the number; for example, base 512 with 8
// lines maps 515 to offset 3. Exporting an already exported pin does nothing and is not traced,
// while an unknown number is traced as EINVAL.
void exportPin(int number) {
    std::lock_guard lock(boardMutex);
    for (size_t c = 0; c < board.chips.size(); ++c) {
        GpioChip& chip = board.chips[c];
        if (number < chip.spec.base || number >= chip.spec.base + static_cast<int>(chip.lines.size())) continue;
        size_t offset = static_cast<size_t>(number - chip.spec.base);
        if (chip.lines[offset].exported) return;
        fs::path dir = pinDir(c, number);
        fs::create_directories(dir);
        writeText(dir / "active_low", "0\n");
        writeText(dir / "edge", "none\n");
        fifos[openFifo(dir / "value")] = Fifo{Kind::Value, c, offset, number};
        fifos[openFifo(dir / "direction")] = Fifo{Kind::Direction, c, offset, number};
        std::error_code ec;
        // The link is relative from class/gpio to the pin directory; link errors are ignored.
        fs::create_directory_symlink(fs::relative(dir, sysRoot / "class/gpio"), sysRoot / "class/gpio" /
                                     ("gpio" + std::to_string(number)), ec);
        chip.lines[offset].exported = true;
        traceEvent("gpio_sysfs", json::object{{"action", "export"}, {"number", number}});
        return;
    }
    traceEvent("gpio_sysfs", json::object{{"action", "export"}, {"number", number}, {"result", "EINVAL"}});
}

// Closes the pin's value and direction FIFOs and removes its paths under every chip. A number that
// was never exported is still traced.
void unexportPin(int number) {
    std::lock_guard lock(boardMutex);
    for (auto it = fifos.begin(); it != fifos.end();) {
        if ((it->second.kind == Kind::Value || it->second.kind == Kind::Direction) && it->second.number == number) {
            GpioChip& chip = board.chips[it->second.chip];
            chip.lines[it->second.offset].exported = false;
            ::close(it->first);
            it = fifos.erase(it);
        } else {
            ++it;
        }
    }
    std::error_code ec;
    fs::remove(sysRoot / "class/gpio" / ("gpio" + std::to_string(number)), ec);
    for (size_t c = 0; c < board.chips.size(); ++c) fs::remove_all(pinDir(c, number), ec);
    traceEvent("gpio_sysfs", json::object{{"action", "unexport"}, {"number", number}});
}

// Writes may arrive merged; split them into the words the kernel accepts.
void handle(const Fifo& fifo, const std::string& text) {
    if (fifo.kind == Kind::Export || fifo.kind == Kind::Unexport) {
        size_t at = 0;
        // Digits form numbers and any other byte separates them; for example, "12 13\n" exports 12
        // and then 13.
        while (at < text.size()) {
            size_t end = text.find_first_not_of("0123456789", at);
            if (end != at) {
                int number = std::stoi(text.substr(at, end - at));
                fifo.kind == Kind::Export ? exportPin(number) : unexportPin(number);
            }
            if (end == std::string::npos) break;
            // end+1 steps over the single separator byte that ended the number.
            at = end + 1;
        }
        return;
    }
    std::lock_guard lock(boardMutex);
    GpioChip& chip = board.chips[fifo.chip];
    GpioLine& line = chip.lines[fifo.offset];
    if (fifo.kind == Kind::Value) {
        // Each '0' or '1' is applied in order, so a merged "1\n0\n" drives 1 and then 0. Input
        // lines ignore value writes.
        for (char c : text)
            if ((c == '0' || c == '1') && line.output) driveLine(chip, fifo.offset, c - '0', "sysfs");
        return;
    }
    // "out" drives the line low as an output, while "low" and "high" drive it to that level. "in"
    // calls no driveLine, so it writes the state itself. Unknown bytes are skipped one at a time.
    for (size_t at = 0; at < text.size();) {
        auto starts = [&](const char* word) { return text.compare(at, std::strlen(word), word) == 0; };
        if (starts("low")) driveLine(chip, fifo.offset, 0, "sysfs"), at += 3;
        else if (starts("high")) driveLine(chip, fifo.offset, 1, "sysfs"), at += 4;
        else if (starts("out")) driveLine(chip, fifo.offset, 0, "sysfs"), at += 3;
        else if (starts("in")) line.output = false, at += 2, writeState();
        else ++at;
    }
}

// Reads at most 256 bytes per readiness; anything longer is read in later poll rounds. handle gets
// a copy of the entry, so it does not depend on that entry outliving the export or unexport it
// triggers.
void readFifo(int fd) {
    auto it = fifos.find(fd);
    if (it == fifos.end()) return;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) handle(Fifo(it->second), std::string(buffer, static_cast<size_t>(n)));
}

// The poll list is rebuilt on each round, so FIFOs added or closed by export and unexport take
// effect on the next wait. Any poll failure other than EINTR ends the thread.
void run() {
    while (true) {
        std::vector<pollfd> fds{{wakePipe[0], POLLIN, 0}};
        for (auto& [fd, fifo] : fifos) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            // Stopping: take in what the program wrote just before it ended.
            for (size_t i = 1; i < fds.size(); ++i) readFifo(fds[i].fd);
            return;
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) readFifo(fds[i].fd);
    }
}

}  // namespace

// The export and unexport FIFOs go into the map before the thread starts, so only the thread
// touches the map afterwards.
void startGpioSysfs(UMockdevTestbed* testbed) {
    gchar* sysDir = umockdev_testbed_get_sys_dir(testbed);
    sysRoot = sysDir;
    g_free(sysDir);
    fs::create_directories(sysRoot / "class/gpio");
    fifos[openFifo(sysRoot / "class/gpio/export")] = Fifo{Kind::Export};
    fifos[openFifo(sysRoot / "class/gpio/unexport")] = Fifo{Kind::Unexport};
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    worker = std::thread(run);
}

// Does nothing when the thread was never started. The FIFOs are closed only after the join, so the
// final reads in run still find them open.
void stopGpioSysfs() {
    if (!worker.joinable()) return;
    char stop = 1;
    (void)!::write(wakePipe[1], &stop, 1);
    worker.join();
    for (auto& [fd, fifo] : fifos) ::close(fd);
    fifos.clear();
}

}  // namespace emuboard
