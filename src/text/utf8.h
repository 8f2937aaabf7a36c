// UTF-8, one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relaisd {

// Decodes the well-formed UTF-8 sequence that starts at text[i] into cp and
// returns its length; 0 when the bytes there are not one (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut off).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& cp);

// Appends cp (at most U+10FFFF, no surrogate) encoded as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace relaisd
