// The automation document of /api/automation and the stream's "guards"
// event: the guards with their state, and the schedules' part beside them.
#pragma once

#include <string>
#include <vector>

#include "automation/guards.h"

namespace relaisd {

// The value of "guards": one object per guard, in configuration order;
// "value" is the guard's last valid reading or null.
std::string guardsJson(const std::vector<GuardView>& guards);

// The whole document with its final line feed; `schedules` is the value of
// "schedules" as JSON text ("null" without schedules).
std::string automationDocument(const std::string& guards, const std::string& schedules);

}  // namespace relaisd
