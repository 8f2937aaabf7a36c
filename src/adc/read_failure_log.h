// The sampler reads every channel each round; a bus that fails would print
// a line per read, five a second. Instead a run of failing rounds is told
// in two lines: the first failure when the run begins, and the count when
// a round reads every channel again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relaisd {

struct ReadFailureLog {
    // The run so far; both 0 outside a run.
    uint64_t failedReads = 0;
    uint64_t failedRounds = 0;

    // A round's failures (each a read message's text, no line feed);
    // returns the line to print, with its line feed, or nothing.
    std::optional<std::string> noteRound(const std::vector<std::string>& errors);
};

}  // namespace relaisd
