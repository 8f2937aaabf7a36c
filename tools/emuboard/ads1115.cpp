/*
 * Emulates the ADS1115 register interface. I2C writes set the pointer and registers, reads return
 * the selected register, and conversions turn the voltages of the configured inputs into signed
 * codes. A conversion runs when a config write starts one or selects continuous mode. In
 * continuous mode it also runs on every read of the conversion register, so the result follows the
 * time t passed in.
 */
#include "ads1115.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace emuboard {

namespace {

// Full-scale volts, indexed by the 3-bit PGA field; the last three settings share the smallest
// range.
constexpr double fullScale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};
constexpr uint16_t osBit = 0x8000;
constexpr uint16_t singleShotBit = 0x0100;

// Turns a raw code back into volts on the 4.096 V scale, so code 8000 gives 1.0 V. A raw input
// used inside a differential pair is therefore rescaled by the selected PGA range.
double codeVolts(int code) { return code * 4.096 / 32768.0; }

double volts(const Ads1115& chip, int input, double t) {
    const InputSpec& in = chip.spec.inputs[static_cast<size_t>(input)];
    return in.raw ? codeVolts(*in.raw) : inputVolts(in, t);
}

void convert(Ads1115& chip, double t) {
    int mux = (chip.config >> 12) & 7;
    int pga = (chip.config >> 9) & 7;
    chip.conversion = static_cast<uint16_t>(conversionCode(chip, mux, pga, t));
}

}  // namespace

double inputVolts(const InputSpec& input, double t) {
    if (input.raw) return codeVolts(*input.raw);
    return input.volts + input.drift * std::sin(2.0 * std::numbers::pi * t / input.periodSeconds);
}

int16_t conversionCode(const Ads1115& chip, int mux, int pga, double t) {
    // A single-ended input given as a raw code reads back exactly that code.
    if (mux >= 4) {
        const InputSpec& in = chip.spec.inputs[static_cast<size_t>(mux - 4)];
        if (in.raw) return static_cast<int16_t>(std::clamp(*in.raw, -32768, 32767));
    }
    static constexpr int pairs[4][2] = {{0, 1}, {0, 3}, {1, 3}, {2, 3}};
    // Example: mux 0 pairs AIN0 with AIN1. With AIN0 at 1.0 V, AIN1 at 0 V and pga 1, the code is
    // 1.0 / 4.096 * 32768, which rounds to 8000.
    double v = mux >= 4 ? volts(chip, mux - 4, t) : volts(chip, pairs[mux][0], t) - volts(chip, pairs[mux][1], t);
    double code = std::round(v / fullScale[pga] * 32768.0);
    return static_cast<int16_t>(std::clamp(code, -32768.0, 32767.0));
}

void ads1115Write(Ads1115& chip, const uint8_t* data, size_t size, double t) {
    if (size == 0) return;
    // A one- or two-byte write only moves the pointer, which the next read then uses.
    chip.pointer = data[0] & 3;
    if (size < 3) return;
    uint16_t value = static_cast<uint16_t>(data[1] << 8 | data[2]);
    switch (chip.pointer) {
        case 0: break;  // the conversion register is read-only
        case 1:
            // The new config is stored before converting because convert reads MUX and PGA from
            // chip.config.
            chip.config = value;
            // Single-shot start or continuous mode: the result is ready at once,
            // and OS reads 1 again (no conversion in progress).
            if ((value & osBit) || !(value & singleShotBit)) convert(chip, t);
            chip.config |= osBit;
            break;
        case 2: chip.loThresh = value; break;
        case 3: chip.hiThresh = value; break;
    }
}

void ads1115Read(Ads1115& chip, uint8_t* data, size_t size, double t) {
    if (chip.pointer == 0 && !(chip.config & singleShotBit)) convert(chip, t);  // continuous mode
    uint16_t regs[4] = {chip.conversion, chip.config, chip.loThresh, chip.hiThresh};
    uint16_t value = regs[chip.pointer];
    // Reads longer than two bytes repeat the register's high and low bytes in turn.
    for (size_t i = 0; i < size; ++i) data[i] = i % 2 == 0 ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
}

}  // namespace emuboard
