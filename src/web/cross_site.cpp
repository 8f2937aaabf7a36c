/*
 * Decides whether a request came from a page of another origin. isFromForeignPage trusts a known
 * Sec-Fetch-Site value first; otherwise it compares every Origin header with the request's host
 * through sameOrigin. sameOrigin accepts only https origins and splits both authorities into host
 * and port. Ports are compared by number with 443 as the default, names without regard to case,
 * and IPv6 literals by their 16 address bytes.
 */
#include "web/cross_site.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

#include "http/headers.h"
#include "text/ascii.h"

namespace relaisd {
namespace {

struct Authority {
    std::string_view host;  // IPv6 literals without their brackets
    std::string_view port;  // empty when none was written
    bool ipv6 = false;
};

// "host", "host:port", "[v6]", "[v6]:port"; nullopt when malformed.
std::optional<Authority> splitAuthority(std::string_view text) {
    Authority a;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // close - 1 is the length between the brackets; "[]" leaves an empty host, which is
        // rejected below.
        a.host = text.substr(1, close - 1);
        a.ipv6 = true;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            a.port = rest.substr(1);
        }
    } else {
        const size_t colon = text.find(':');
        a.host = text.substr(0, colon);
        if (colon != std::string_view::npos) a.port = text.substr(colon + 1);
    }
    // A port may hold only digits, and an empty host fails; "a:b:c" is rejected because its port
    // is "b:c".
    if (a.host.empty() || a.port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return a;
}

std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view literal) {
    // A literal too long for inet_pton's text form is refused before copying; the copy gives
    // inet_pton the NUL-terminated string it needs.
    if (literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string text(literal);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// Port numbers as written, compared by value: "443", "0443" and none are one.
bool samePort(std::string_view a, std::string_view b) {
    auto value = [](std::string_view p) -> long {
        if (p.empty()) return 443;
        long v = 0;
        for (char c : p) {
            v = v * 10 + (c - '0');
            // Stopping past 65535 keeps v from overflowing on long runs of digits.
            if (v > 65535) return -1;
        }
        return v;
    };
    const long x = value(a);
    // An out-of-range port never matches, not even another out-of-range one.
    return x >= 0 && x == value(b);
}

}  // namespace

bool sameOrigin(std::string_view origin, std::string_view host) {
    constexpr std::string_view kScheme = "https://";
    if (origin.size() <= kScheme.size() || !equalsIgnoringCase(origin.substr(0, kScheme.size()), kScheme)) return false;
    const auto ours = splitAuthority(host);
    const auto theirs = splitAuthority(origin.substr(kScheme.size()));
    // Both sides must be IPv6 or both not, so a name never equals a bracketed literal.
    if (!ours || !theirs || ours->ipv6 != theirs->ipv6 || !samePort(ours->port, theirs->port)) return false;
    if (!ours->ipv6) return equalsIgnoringCase(ours->host, theirs->host);
    const auto a = ipv6Bytes(ours->host);
    const auto b = ipv6Bytes(theirs->host);
    // Comparing bytes makes "[::1]" and "[0:0:0:0:0:0:0:1]" the same host.
    return a && b && *a == *b;
}

bool isFromForeignPage(const HttpRequest& request) {
    if (auto site = requestHeader(request, "Sec-Fetch-Site")) {
        if (equalsIgnoringCase(*site, "same-origin") || equalsIgnoringCase(*site, "none")) return false;
        if (equalsIgnoringCase(*site, "cross-site") || equalsIgnoringCase(*site, "same-site")) return true;
        // A value we do not know yet: the Origin decides.
    }
    // Each Origin header is checked; with no Origin and no deciding Sec-Fetch-Site, the request
    // does not count as foreign.
    for (const auto& [name, value] : request.headers)
        if (equalsIgnoringCase(name, "Origin") && !sameOrigin(value, request.host)) return true;
    return false;
}

}  // namespace relaisd
