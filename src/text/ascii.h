// ASCII-only case rules, as protocols use them (header names, schemes,
// tokens): bytes outside A-Z are compared and kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace relaisd {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A copy with A-Z turned into a-z.
std::string asciiLower(std::string_view text);

}  // namespace relaisd
