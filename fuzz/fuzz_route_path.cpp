// Target splitting, path cleaning and redirect building. A redirect goes
// to a canonical path (asking for it again is not redirected) and holds no
// byte a browser could read as a separator, an authority or a fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "web/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    relaisd::HttpRequest request;
    request.target.assign(reinterpret_cast<const char*>(data), size);
    relaisd::splitTarget(request);
    relaisd::Route route = relaisd::routeRequest(request.path, request.query);
    if (route.kind != relaisd::RouteKind::Redirect) return 0;
    const std::string& location = route.location;
    if (location.empty() || location[0] != '/' || location.rfind("//", 0) == 0) std::abort();
    for (char ch : location) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '#') std::abort();
    }
    std::size_t mark = location.find('?');
    std::string_view path = std::string_view(location).substr(0, mark);
    std::string_view query = mark == std::string::npos ? std::string_view() : std::string_view(location).substr(mark + 1);
    if (relaisd::routeRequest(path, query).kind == relaisd::RouteKind::Redirect) std::abort();
    return 0;
}
