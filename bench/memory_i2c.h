// An I2C bus held in memory for the benchmark daemon: two ADS1115 converters
// that answer at once with fixed conversion codes. No system call is made.
#pragma once

#include "hw/i2c_bus.h"

namespace relaisd {

// Converters at any address: the configuration register keeps the last
// word written; a read of the conversion register gives a code that depends
// on the selected input (about 1.0, 2.0, 3.0 and 0.5 V).
I2cSystem memoryI2cSystem();

}  // namespace relaisd
