// The five voltages out of one event of the shared sampler: the status
// document, sent as the data lines of a server-sent event.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace relaisd {

// Nothing for a keep-alive comment, an empty take, or anything that is not
// a status document with five numbers.
std::optional<std::array<double, 5>> voltagesFromEvent(std::string_view event);

}  // namespace relaisd
