/*
 * Checks how routeRequest maps a raw path and query to a handler kind, a redirect, or a
 * bad-request answer. Paths are percent-decoded and then matched exactly and case-sensitively, so
 * a trailing slash or a different letter case falls back to Index. A path that is not already
 * normalized redirects to its normalized form, with the query appended after '?'.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace relaisd {
namespace {

TEST(RouteRequest, PathsToHandlersOrRedirects) {
    struct Case {
        const char* path;
        const char* query;
        RouteKind kind;
        const char* location;
    };
    // Normalizing collapses repeated slashes and resolves . and .. segments, encoded ones
    // included. A .. segment never climbs above the root, so /../../etc/passwd becomes
    // /etc/passwd, and a path without a leading slash, even an empty one, gains one. An encoded
    // slash stays inside its segment. A malformed or cut-off escape such as %zz or %2 gives
    // BadRequest.
    const Case cases[] = {
        {"/", "", RouteKind::Index, ""},
        {"/api/status", "", RouteKind::Status, ""},
        {"/api/status", "id=3", RouteKind::Status, ""},
        {"/api/toggle", "id=3", RouteKind::Toggle, ""},
        {"/api/events", "", RouteKind::Events, ""},
        {"/api/history", "", RouteKind::History, ""},
        {"/api/journal", "limit=5", RouteKind::Journal, ""},
        {"/api/Journal", "", RouteKind::Index, ""},
        {"/api/session", "", RouteKind::Session, ""},
        {"/api/session/", "", RouteKind::Index, ""},
        {"/api/automation", "", RouteKind::Automation, ""},
        {"/api/automation/", "", RouteKind::Index, ""},
        {"/api/events/", "", RouteKind::Index, ""},
        {"/API/HISTORY", "", RouteKind::Index, ""},
        {"/api/status/", "", RouteKind::Index, ""},
        {"/API/STATUS", "", RouteKind::Index, ""},
        {"/api/status/x", "", RouteKind::Index, ""},
        {"/api", "", RouteKind::Index, ""},
        {"/metrics", "", RouteKind::Metrics, ""},
        {"/%6Detrics", "", RouteKind::Metrics, ""},
        {"/metrics/", "", RouteKind::Index, ""},
        {"/api/metrics", "", RouteKind::Index, ""},
        {"/Metrics", "", RouteKind::Index, ""},
        {"/favicon.ico", "", RouteKind::Index, ""},
        {"/foo", "", RouteKind::Index, ""},
        {"/api/%73tatus", "", RouteKind::Status, ""},  // matched after decoding
        {"/api%2Fstatus", "", RouteKind::Index, ""},   // an encoded slash is no separator
        {"/api//status", "", RouteKind::Redirect, "/api/status"},
        {"//api/toggle", "id=3", RouteKind::Redirect, "/api/toggle?id=3"},
        {"/api/./status", "a=1&b=2", RouteKind::Redirect, "/api/status?a=1&b=2"},
        {"/x/../api/status", "", RouteKind::Redirect, "/api/status"},
        {"/api/%2e%2E/api/status", "", RouteKind::Redirect, "/api/status"},
        {"/..", "", RouteKind::Redirect, "/"},
        {"/../../etc/passwd", "", RouteKind::Redirect, "/etc/passwd"},
        {"/a/b/..", "", RouteKind::Redirect, "/a/"},
        {"/a/.", "", RouteKind::Redirect, "/a/"},
        {"/a//", "", RouteKind::Redirect, "/a/"},
        {"/a%20b//c", "", RouteKind::Redirect, "/a%20b/c"},
        {"*", "", RouteKind::Redirect, "/*"},
        {"", "", RouteKind::Redirect, "/"},
        // A browser reads "\\" as "/" and "#" as a fragment: neither may stay raw.
        {"//\\evil.example", "", RouteKind::Redirect, "/%5Cevil.example"},
        {"/a//\\b\\", "", RouteKind::Redirect, "/a/%5Cb%5C"},
        {"//x#y", "q=#z", RouteKind::Redirect, "/x%23y?q=%23z"},
        {"/%zz", "", RouteKind::BadRequest, ""},
        {"/a%2", "", RouteKind::BadRequest, ""},
    };
    for (const Case& c : cases) {
        // Location must be empty for every kind except Redirect, so both fields are checked in
        // each case.
        Route r = routeRequest(c.path, c.query);
        EXPECT_EQ(r.kind, c.kind) << "path " << c.path;
        EXPECT_EQ(r.location, c.location) << "path " << c.path;
    }
}

TEST(RouteRequest, RedirectTargetCannotBreakTheHeader) {
    // Carriage return, line feed and the byte 0xFF must come back percent-encoded in both the path
    // and the query of Location, so none of them can end the header line.
    Route r = routeRequest("//a\r\nSet-Cookie: x\xff", "q=\n");
    ASSERT_EQ(r.kind, RouteKind::Redirect);
    EXPECT_EQ(r.location, "/a%0D%0ASet-Cookie:%20x%FF?q=%0A");
}

}  // namespace
}  // namespace relaisd
