// Line levels shared by the character-device and sysfs interfaces.
#pragma once

#include "runtime.h"

namespace emuboard {

// Drives a line (0/1) and traces it; call with boardMutex held. Every
// drive is traced, with "changed" telling whether the level moved.
void driveLine(GpioChip& chip, size_t offset, int level, const char* via);

}  // namespace emuboard
