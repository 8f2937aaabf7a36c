// Whether a request comes from a page of another origin, as a browser marks
// it. Only browsers send these headers; scripts and curl send neither and
// are never taken for a foreign page.
#pragma once

#include <string_view>

#include "http/message.h"

namespace relaisd {

// True when the browser says the request was started by a page of another
// origin: "Sec-Fetch-Site: cross-site" or "same-site" (another port or
// subdomain is still another origin); without that header, an "Origin" that
// is not this server's own origin (see sameOrigin). "Sec-Fetch-Site:
// same-origin" and "none" (typed address, bookmark) are the page's own.
bool isFromForeignPage(const HttpRequest& request);

// True when `origin` (an Origin header: "https://host[:port]") names the
// origin the request was sent to, `host` being its Host header or HTTP/2
// :authority. The scheme must be https (this server speaks nothing else);
// a missing port is 443 on either side; host names compare without regard
// to ASCII case; IPv6 literals compare by address ([::1] is [0:0::1]). The
// opaque origin "null" (sandboxed frames, file: and data: pages, redirects
// across origins) matches nothing.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace relaisd
