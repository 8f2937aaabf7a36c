#include "hw/i2c_bus.h"

namespace relaisd {

// Not built yet: bus enumeration lands with the voltage acquisition work.
Status registerI2cBuses(I2cRegistry&, const std::filesystem::path&) { return {}; }

}  // namespace relaisd
