// Which handler takes a request path: the API paths and /metrics
// exactly, every other path the index page; paths not in canonical form are
// redirected.
#pragma once

#include <string>
#include <string_view>

namespace relaisd {

// BadRequest stays last: the request counters have one row per kind.
enum class RouteKind {
    Index,
    Status,
    Toggle,
    Events,
    History,
    Metrics,
    Session,
    Automation,
    Journal,
    Redirect,
    BadRequest
};

struct Route {
    RouteKind kind = RouteKind::Index;
    std::string location;  // for Redirect: the canonical path, then '?' and the query if any
};

// `path` is the request path still percent-encoded, `query` the part after
// '?'. Segments are compared after percent-decoding, with case; an encoded
// slash (%2F) stays inside its segment, so /api%2Fstatus is not
// /api/status. A path with an empty segment (a doubled slash) or a segment
// that decodes to "." or ".." is redirected to its cleaned form. A path with
// a malformed percent escape is a bad request.
Route routeRequest(std::string_view path, std::string_view query);

}  // namespace relaisd
