// Relay switching rules and the relay snapshot for the web interface.
#pragma once

#include <cstdint>
#include <vector>

#include "web/status_document.h"

namespace relaisd {

void toggleRelaisCallback(int32_t id);
std::vector<RelaisData> getRelaisStateCallback();

}  // namespace relaisd
