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

// The relay list as in the document: [{"id":..,"name":..,"state":..},...].
void appendRelaisArray(std::string& out, const std::vector<RelaisData>& relais);

// The whole body: one compact object and a line feed. Fails, naming the
// channel (0 to 4), when a voltage is not finite.
Result<std::string> encodeStatusDocument(const StatusResponse& doc);

}  // namespace relaisd
