// The five voltages of one reading round, channel order v1..v5.
#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace relaisd {

// Nothing where a read failed or gave no finite number.
using VoltageReadings = std::array<std::optional<double>, 5>;

// Which channels hold a reading.
using ReadingValidity = std::array<bool, 5>;

// A value that is no finite number is no reading either.
inline VoltageReadings finiteReadings(VoltageReadings readings) {
    for (std::optional<double>& r : readings)
        if (r && !std::isfinite(*r)) r.reset();
    return readings;
}

inline ReadingValidity validityOf(const VoltageReadings& readings) {
    ReadingValidity valid{};
    for (std::size_t i = 0; i < readings.size(); ++i) valid[i] = readings[i] && std::isfinite(*readings[i]);
    return valid;
}

}  // namespace relaisd
