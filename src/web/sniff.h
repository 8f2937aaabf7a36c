// Content sniffing of a response body that carries no Content-Type of its
// own, by the WHATWG MIME Sniffing rules for unknown types.
#pragma once

#include <string>
#include <string_view>

namespace relaisd {

// Looks at the first 512 bytes at most; always gives a type ("text/plain;
// charset=utf-8" or "application/octet-stream" when nothing else matches).
std::string detectContentType(std::string_view body);

}  // namespace relaisd
