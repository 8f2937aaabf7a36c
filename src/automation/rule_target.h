// The relay an automatic rule (a guard, a schedule) switches: checked the
// same way for every kind of rule.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/result.h"

namespace relaisd {

// The first entry of `id` in the relay table (the one every switching
// touches), unless there is none or it is reserve-protected; the error
// names the field "id".
Result<const RelaisConf*> ruleTarget(const Config& c, int32_t id);

}  // namespace relaisd
