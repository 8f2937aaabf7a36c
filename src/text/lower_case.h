// Unicode simple lower-case mapping, code point by code point.
#pragma once

#include <string>
#include <string_view>

namespace relaisd {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t simpleLower(char32_t cp);

// Each well-formed UTF-8 character mapped with simpleLower; bytes that are
// not well-formed UTF-8 are kept as they are.
std::string toLowerUtf8(std::string_view text);

}  // namespace relaisd
