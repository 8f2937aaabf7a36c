// The body of /api/history: both rings of the history as one JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "live/history.h"

namespace relaisd {

// {"interval_ms":1000,"now":<ms>,
//  "recent":{"t":[<ms>,...],"v":[[channel 0 ...],...,[channel 4 ...]]},
//  "minutes":{"t":[<ms of the minute's start>,...],"min":[[...]x5],"mean":[[...]x5],"max":[[...]x5]}}
// and a line feed. Times are Unix milliseconds of the board's clock; a value
// without a finite reading is null.
std::string encodeHistory(const HistoryView& view, int64_t nowMs);

}  // namespace relaisd
