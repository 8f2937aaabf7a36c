// Local times as ISO 8601 text with their offset, the one form the journal
// and the schedules both write: "2026-12-17T23:10:05+01:00".
#pragma once

#include <cstdint>
#include <string>

namespace relaisd {

// `day`: the local date in days after 1970-01-01; `secondOfDay`: 0 to
// 86399; `offsetS`: east of UTC. ISO 8601 offsets have hours and minutes
// only, so seconds of an offset are dropped.
std::string isoLocalTime(int64_t day, int secondOfDay, int32_t offsetS);

}  // namespace relaisd
