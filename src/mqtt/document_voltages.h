// The five voltages out of a status document, as the shared sampler
// publishes it for each round and each toggle.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace relaisd {

// Nothing for anything that is not an object with five numbers "v1" to "v5".
std::optional<std::array<double, 5>> voltagesFromDocument(std::string_view document);

}  // namespace relaisd
