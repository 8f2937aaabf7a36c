// Which requests count as coming from a foreign page: the Origin/Host match
// and the Sec-Fetch-Site verdict that takes precedence over it.
#include <gtest/gtest.h>

#include <string>

#include "web/cross_site.h"

namespace relaisd {
namespace {

struct OriginCase {
    const char* origin;
    const char* host;
    bool same;
};

const OriginCase kOrigins[] = {
    {"https://board.local:8443", "board.local:8443", true},
    {"https://Board.LOCAL:8443", "board.local:8443", true},  // host names ignore case
    {"HTTPS://board.local:8443", "board.local:8443", true},
    {"https://board.local", "board.local:443", true},        // default port on either side
    {"https://board.local:443", "board.local", true},
    {"https://board.local", "board.local", true},
    {"https://board.local:0443", "board.local", true},
    {"https://board.local:8443", "board.local:9443", false},  // another port is another origin
    {"https://board.local", "board.local:8443", false},
    {"http://board.local:8443", "board.local:8443", false},   // another scheme
    {"https://evil.example:8443", "board.local:8443", false},
    {"https://board.local.evil:8443", "board.local:8443", false},
    {"https://sub.board.local:8443", "board.local:8443", false},
    {"https://192.168.1.5:8443", "192.168.1.5:8443", true},
    {"https://192.168.1.50:8443", "192.168.1.5:8443", false},
    {"https://[::1]:8443", "[::1]:8443", true},
    {"https://[0:0::1]:8443", "[::1]:8443", true},             // IPv6 compared by address
    {"https://[FE80::1]:8443", "[fe80::1]:8443", true},
    {"https://[::1]", "[::1]:443", true},
    {"https://[::2]:8443", "[::1]:8443", false},
    {"https://[::1]:8443", "::1:8443", false},                 // unbracketed host is malformed
    {"https://[::ffff:127.0.0.1]:8443", "127.0.0.1:8443", false},
    {"null", "board.local:8443", false},                        // opaque origin: never ours
    {"", "board.local:8443", false},
    {"https://", "board.local:8443", false},
    {"https://board.local:8443", "", false},                    // no Host to compare with
    {"https://board.local:99999", "board.local:99999", false},
    {"https://board.local:84x3", "board.local:84x3", false},
    {"https://board.local:8443/", "board.local:8443", false},
};

TEST(SameOrigin, Table) {
    for (const OriginCase& c : kOrigins)
        EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << "Origin " << c.origin << " Host " << c.host;
}

struct RequestCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool foreign;
};

TEST(FromForeignPage, SecFetchSiteDecidesThenOrigin) {
    const RequestCase cases[] = {
        {"no headers (curl, scripts)", {}, false},
        {"page's own fetch", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://board:8443"}}, false},
        {"typed address", {{"sec-fetch-site", "none"}}, false},
        {"cross-site image", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"same site, other port", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"cross-site wins over a matching Origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://board:8443"}}, true},
        {"same-origin wins over a stale Origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://x:1"}}, false},
        {"older browser, foreign Origin", {{"Origin", "http://127.0.0.2:8080"}}, true},
        {"older browser, own Origin", {{"origin", "https://board:8443"}}, false},
        {"older browser, opaque Origin", {{"Origin", "null"}}, true},
        {"unknown Sec-Fetch-Site, Origin decides", {{"Sec-Fetch-Site", "later-value"}, {"Origin", "https://x:1"}}, true},
        {"unknown Sec-Fetch-Site, no Origin", {{"Sec-Fetch-Site", "later-value"}}, false},
        {"a second, foreign Origin", {{"Origin", "https://board:8443"}, {"Origin", "https://x:1"}}, true},
    };
    for (const RequestCase& c : cases) {
        HttpRequest request;
        request.host = "board:8443";
        request.headers = c.headers;
        EXPECT_EQ(isFromForeignPage(request), c.foreign) << c.what;
    }
}

}  // namespace
}  // namespace relaisd
