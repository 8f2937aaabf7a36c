// JSON writing shared by every document the daemon sends: numbers as
// JavaScript writes them, strings escaped so they are safe inside HTML.
#pragma once

#include <string>
#include <string_view>

namespace relaisd {

// A finite double as JavaScript's Number-to-String writes it (shortest
// round-trip digits), except that negative zero gives "-0".
std::string formatJsonNumber(double value);

// Appends the text as a quoted JSON string. Quotation mark, backslash and
// control bytes are escaped; < > & and U+2028/U+2029 too, so the output is
// safe inside HTML and script; every byte that is not part of valid UTF-8
// becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The members of an object written piece by piece. The key, one of the
// daemon's own plain names, comes after a comma unless it opens the object
// (out ends in '{').
void appendJsonKey(std::string& out, std::string_view key);

// "key":"text", the text escaped as appendJsonString does.
void appendJsonText(std::string& out, std::string_view key, std::string_view text);

// "key":number; null for a number that is not finite, which JSON cannot write.
void appendJsonNumber(std::string& out, std::string_view key, double value);

}  // namespace relaisd
