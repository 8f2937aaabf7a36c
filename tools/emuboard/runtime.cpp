/*
 * Holds the shared board and its lock, writes JSON Lines trace events stamped with microseconds
 * since start, and rewrites the state file as a snapshot of relay cards and driven GPIO lines.
 * openTrace opens the trace once, traceEvent appends to it under its own mutex, and closeTrace
 * closes it; events outside that span are dropped. writeState reads board without locking, so its
 * callers hold boardMutex.
 */
#include "runtime.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace emuboard {

namespace json = boost::json;

std::mutex boardMutex;
RuntimeBoard board;

namespace {
// Taken when this file's statics are initialized; elapsedSeconds and every t_us count from it.
const auto started = std::chrono::steady_clock::now();
std::mutex traceMutex;
std::FILE* traceFile = nullptr;
}  // namespace

double elapsedSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void openTrace(const std::string& path) {
    // Truncates an existing file and takes no lock, so it runs before other threads trace.
    traceFile = std::fopen(path.c_str(), "w");
    if (!traceFile) throw std::runtime_error("cannot open trace file " + path);
}

void traceEvent(const char* kind, json::object fields) {
    json::object line;
    // Fields are copied in after t_us and event, so a field with either key overwrites them.
    line["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                       .count();
    line["event"] = kind;
    for (auto& f : fields) line[f.key()] = f.value();
    // Serializing before taking the lock keeps the locked section to the write alone.
    std::string text = json::serialize(line);
    std::lock_guard lock(traceMutex);
    if (!traceFile) return;
    std::fputs(text.c_str(), traceFile);
    std::fputc('\n', traceFile);
    // Flushing per line leaves the file complete up to the last event if the process dies.
    std::fflush(traceFile);
}

void closeTrace() {
    std::lock_guard lock(traceMutex);
    if (traceFile) std::fclose(traceFile);
    // Reset so a second close or a later traceEvent does nothing.
    traceFile = nullptr;
}

void writeState() {
    if (board.statePath.empty()) return;
    json::array cards;
    for (auto& card : board.cards)
        cards.emplace_back(json::object{{"card", card.index},
                                        {"pattern", binary8(card.latched)},
                                        {"value", card.latched},
                                        {"pins", card.pins},
                                        {"packets", card.packets},
                                        {"kernel_driver", card.driverBound}});
    json::array lines;
    for (auto& chip : board.chips)
        for (size_t i = 0; i < chip.lines.size(); ++i) {
            const GpioLine& line = chip.lines[i];
            // Lines never driven (level -1) stay out of the state.
            if (line.level < 0) continue;
            lines.emplace_back(json::object{{"chip", chip.spec.name},
                                            {"line", i},
                                            {"number", chip.spec.base + static_cast<int>(i)},
                                            {"name", line.name},
                                            {"level", line.level},
                                            {"output", line.output}});
        }
    json::object state{{"usb_relay_cards", cards}, {"gpio_lines", lines}};
    // The snapshot goes to a sibling .tmp file and is renamed over the state path, so on POSIX a
    // reader sees either the old or the new file, never a partial one.
    std::string tmp = board.statePath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << json::serialize(state) << '\n';
    }
    // A failed rename is ignored; the previous state file then stays as it was.
    std::error_code ignored;
    std::filesystem::rename(tmp, board.statePath, ignored);
}

std::string hexBytes(const uint8_t* data, size_t size) {
    // Two lowercase digits per byte, high nibble first: bytes 0x1f 0x40 give "1f40".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string binary8(uint8_t value) {
    std::string text;
    // Most significant bit first: 129 gives "10000001".
    for (int bit = 7; bit >= 0; --bit) text += (value >> bit) & 1 ? '1' : '0';
    return text;
}

}  // namespace emuboard
