/*
 * Runs a control channel for the emulated board. A worker thread reads newline-terminated commands
 * from a FIFO, applies each one to the shared board while holding boardMutex, and traces the
 * command with its result. startControl sets up the FIFO and the wake pipe before starting the
 * worker. stopControl wakes the worker through that pipe and joins it.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime.h"

namespace emuboard {

namespace {

// The FIFO descriptor, the wake pipe and the worker are shared by start, stop and the worker
// thread; both descriptors are set before the thread starts.
int fifoFd = -1;
int wakePipe[2] = {-1, -1};
std::thread worker;

// Only the first bus with the given number is searched. A missing converter, or an input outside
// 0..3, returns null.
InputSpec* findInput(int bus, int address, int input) {
    for (auto& b : board.buses) {
        if (b.spec.number != bus) continue;
        auto chip = b.converters.find(address);
        if (chip == b.converters.end() || input < 0 || input > 3) return nullptr;
        return &chip->second.spec.inputs[static_cast<size_t>(input)];
    }
    return nullptr;
}

void run() {
    std::string pending;
    while (true) {
        pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {fifoFd, POLLIN, 0}};
        // An interrupted poll just loops again; any other poll failure ends the worker.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        char buffer[512];
        ssize_t n = ::read(fifoFd, buffer, sizeof buffer);
        // The descriptor is nonblocking, so an empty or failed read just goes back to polling.
        if (n <= 0) continue;
        pending.append(buffer, static_cast<size_t>(n));
        // Bytes are buffered until a newline arrives. A command split across reads is applied only
        // once it is complete, and several commands in one read are applied in order.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            std::string result = applyControl(line);
            traceEvent("control", boost::json::object{{"command", line}, {"result", result}});
        }
    }
}

}  // namespace

std::string applyControl(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // The lock is held from here to the end of the command, so the board change happens in one
    // step with respect to other holders of boardMutex.
    std::lock_guard lock(boardMutex);
    if (verb == "state") {
        writeState();
        return "ok";
    }
    if (verb == "fault") {
        int bus = 0;
        std::string mode;
        if (!(in >> bus >> mode) || (mode != "none" && mode != "eio")) return "usage: fault BUS none|eio";
        for (auto& b : board.buses)
            if (b.spec.number == bus) {
                b.spec.fault = mode == "none" ? "" : mode;
                return "ok";
            }
        return "no such bus";
    }
    if (verb == "line_fault") {
        std::string chipName, mode;
        size_t offset = 0;
        if (!(in >> chipName >> offset >> mode) || (mode != "none" && mode != "eio"))
            return "usage: line_fault CHIP LINE none|eio";
        for (auto& chip : board.chips)
            if (chip.spec.name == chipName) {
                if (offset >= chip.lines.size()) return "no such line";
                chip.lines[offset].failsWrites = mode == "eio";
                return "ok";
            }
        return "no such chip";
    }
    // These three numbers are read before the verb is checked, so an unknown verb with too few
    // arguments gets this usage text rather than "unknown command".
    int bus = 0, address = 0, input = 0;
    if (!(in >> bus >> address >> input)) return "usage: set|drift|raw BUS ADDRESS INPUT ...";
    InputSpec* target = findInput(bus, address, input);
    if (!target) return "no such converter input";
    // The input is replaced, not patched: set clears any drift and raw code, and raw leaves volts
    // at 0.
    InputSpec next;
    if (verb == "set") {
        if (!(in >> next.volts)) return "usage: set BUS ADDRESS INPUT VOLTS";
    } else if (verb == "drift") {
        if (!(in >> next.volts >> next.drift >> next.periodSeconds) || next.periodSeconds <= 0)
            return "usage: drift BUS ADDRESS INPUT VOLTS AMPLITUDE PERIOD_S";
    } else if (verb == "raw") {
        int code = 0;
        if (!(in >> code)) return "usage: raw BUS ADDRESS INPUT CODE";
        next.raw = code;
    } else {
        return "unknown command";
    }
    *target = next;
    return "ok";
}

void startControl(const std::string& fifoPath) {
    if (::mkfifo(fifoPath.c_str(), 0600) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make control FIFO " + fifoPath);
    // Opening the FIFO read-write makes this process a writer of its own FIFO, so outside writers
    // closing it cannot produce end of file.
    fifoFd = ::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never sees EOF
    if (fifoFd < 0) throw std::runtime_error("cannot open control FIFO " + fifoPath);
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    worker = std::thread(run);
}

void stopControl() {
    if (!worker.joinable()) return;
    // Writing one byte to the wake pipe makes poll return with the pipe readable, and run then
    // ends.
    char stop = 1;
    (void)!::write(wakePipe[1], &stop, 1);
    worker.join();
    ::close(fifoFd);
}

}  // namespace emuboard
