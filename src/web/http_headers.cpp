/*
 * Case-insensitive lookup of header names in requests and responses. equalsIgnoringCase folds only
 * ASCII A to Z, so all other bytes must match exactly. requestHeader returns the first matching
 * value; hasHeader reports only presence.
 */
#include "web/http_headers.h"

namespace relaisd {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The view points into request.headers, so it is valid only while that header's string lives
// unchanged.
std::optional<std::string_view> requestHeader(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (equalsIgnoringCase(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool hasHeader(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (equalsIgnoringCase(key, name)) return true;
    return false;
}

}  // namespace relaisd
