// Register model of the ADS1115: pointer register, config register with the
// single-shot start, conversion register holding the selected input's code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime.h"

namespace emuboard {

// Voltage of one input at time t (seconds since start).
double inputVolts(const InputSpec& input, double t);

// Conversion code of the MUX selection `mux` (0..7) with the PGA field `pga`
// (0..7) at time t, clamped to -32768..32767.
int16_t conversionCode(const Ads1115& chip, int mux, int pga, double t);

// One I2C write message to the chip: pointer byte, then a 16-bit register value.
void ads1115Write(Ads1115& chip, const uint8_t* data, size_t size, double t);

// One I2C read message: the register the pointer selects, most significant byte first.
void ads1115Read(Ads1115& chip, uint8_t* data, size_t size, double t);

}  // namespace emuboard
