// I2C buses of the hardware-access layer.
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.h"

namespace relaisd {

// The buses found under /dev at hardware initialisation.
struct I2cRegistry {
    std::vector<int> busNumbers;
};

// Lists "<devDir>/i2c-<n>" files; finding none is no error.
Status registerI2cBuses(I2cRegistry& registry, const std::filesystem::path& devDir);

}  // namespace relaisd
