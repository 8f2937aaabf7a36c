// Output channels of the daemon: progress lines on standard output (never
// buffered), logger lines with a local date/time prefix on standard error,
// and the fatal stop.
#pragma once

#include <string_view>

namespace relaisd {

// Writes text to standard output at once (no line is held in a buffer).
void printOut(std::string_view text);

// Writes "YYYY/MM/DD hh:mm:ss message" to standard error, with a newline
// added when the message does not end in one.
void logLine(std::string_view message);

// The fatal stop: one logger line, then exit status 1 at once. Nothing is
// cleaned up and nothing is switched.
[[noreturn]] void fatalStop(std::string_view message);

}  // namespace relaisd
