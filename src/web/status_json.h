// Our own small JSON writer for the status document: compact, keys in the
// document's order, HTML-safe string escaping, numbers as JavaScript
// writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "web/status_document.h"

namespace relaisd {

// A finite double as JavaScript's Number-to-String writes it (shortest
// round-trip digits), except that negative zero gives "-0".
std::string formatJsonNumber(double value);

// Appends the text as a quoted JSON string. Quotation mark, backslash and
// control bytes are escaped; < > & and U+2028/U+2029 too, so the output is
// safe inside HTML and script; every byte that is not part of valid UTF-8
// becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The relay list as in the document: [{"id":..,"name":..,"state":..},...].
void appendRelaisArray(std::string& out, const std::vector<RelaisData>& relais);

// The whole body: one compact object and a line feed. Fails, naming the
// channel (0 to 4), when a voltage is not finite.
Result<std::string> encodeStatusDocument(const StatusResponse& doc);

}  // namespace relaisd
