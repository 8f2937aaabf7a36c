/*
 * Linear scans of a message's header list that compare names without regard to ASCII case. The
 * request look-up returns a view into the request's own value, which stays valid only while that
 * header list is unchanged.
 */
#include "http/headers.h"

#include "text/ascii.h"

namespace relaisd {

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
