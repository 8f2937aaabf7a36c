// Header look-up by name, without regard to ASCII case (HTTP/1.1 keeps the
// client's spelling, HTTP/2 sends lower case).
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"

namespace relaisd {

// The value of the first header of that name, if any.
std::optional<std::string_view> requestHeader(const HttpRequest& request, std::string_view name);

bool hasHeader(const HttpResponse& response, std::string_view name);

}  // namespace relaisd
