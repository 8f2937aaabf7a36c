/*
 * Keeps one monotonic nanosecond stamp per probe point in relaxed atomics and, on the first send
 * of an answer, appends a line of offsets from the origin stamp to the file named at start-up. A
 * queued probe starts a new request by saving the received stamp as the origin and clearing the
 * later points. Without a file, every probe returns at once.
 */
#include "http/latency_probe.h"

#ifdef RELAISD_LATENCY_PROBES

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace relaisd {
namespace {

constexpr std::size_t points = static_cast<std::size_t>(Probe::count);

std::array<std::atomic<std::int64_t>, points> stamps{};
std::atomic<std::int64_t> receivedBeforeQueued{0};

int openOutput() {
    const char* path = std::getenv("RELAISD_LATENCY_PROBES");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Opened once during static initialisation; it is -1 when the variable is unset or empty or the
// open fails.
const int output = openOutput();

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t stamp(Probe point) { return stamps[static_cast<std::size_t>(point)].load(std::memory_order_relaxed); }

}  // namespace

void latencyProbe(Probe point) {
    if (output < 0) return;
    const std::int64_t now = nowNs();
    if (point == Probe::queued) {
        receivedBeforeQueued.store(stamp(Probe::received), std::memory_order_relaxed);
        // Index 0 (received) is skipped because it was just saved as the origin; zero marks a
        // point not yet reached.
        for (std::size_t i = 1; i < points; ++i) stamps[i].store(0, std::memory_order_relaxed);
    }
    // Only the first send after backOnLoop writes a line; earlier sends and repeats are ignored.
    if (point == Probe::sending && (stamp(Probe::backOnLoop) == 0 || stamp(Probe::sending) != 0)) return;
    stamps[static_cast<std::size_t>(point)].store(now, std::memory_order_relaxed);
    if (point != Probe::sending) return;

    // "received queued worker readsStarted readsDone handlerDone backOnLoop sending",
    // each in ns after the request's last bytes arrived; -1 for a step not taken.
    const std::int64_t origin = receivedBeforeQueued.load(std::memory_order_relaxed);
    std::string line = "0";
    for (std::size_t i = 1; i < points; ++i) {
        const std::int64_t at = stamps[i].load(std::memory_order_relaxed);
        line += ' ';
        line += std::to_string(at == 0 ? -1 : at - origin);
    }
    line += '\n';
    (void)!::write(output, line.data(), line.size());
}

}  // namespace relaisd

#endif
