// The schedules' part of the automation document:
//   {"waiting_for_clock":false,
//    "next":{"id":3,"name":"Licht","action":"on","at":"2026-12-18T18:00:00+01:00"}}
// "next" is null when nothing is due in the coming 8 days (and while the
// schedules wait for the clock).
#pragma once

#include <optional>
#include <string>

#include "automation/schedules.h"

namespace relaisd {

std::string schedulesJson(const ScheduleView& view);

// The value of "schedules": null without schedules.
std::string schedulesJsonOrNull(const std::optional<ScheduleView>& view);

}  // namespace relaisd
