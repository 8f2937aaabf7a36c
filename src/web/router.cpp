#include "web/router.h"

#include <optional>
#include <vector>

#include "web/query.h"

namespace relaisd {
namespace {

// Percent-decoding of one path segment; '+' is an ordinary character here.
std::optional<std::string> decodeSegment(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hexDigitValue(raw[i + 1]);
        const int lo = hexDigitValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The redirect target goes into a header: bytes that could break it, that
// a URL may not hold raw, or that a browser reads as a path separator
// ("\\" is "/" to it: "/\\evil.example" would leave the site) or as the
// start of a fragment are percent-encoded.
std::string safeForHeader(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '#') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

struct Segment {
    std::string_view raw;
    std::string decoded;
};

}  // namespace

Route routeRequest(std::string_view path, std::string_view query) {
    // A target such as "*" or an absolute path without its slash is taken as
    // relative to the root and so is never canonical.
    const bool rooted = !path.empty() && path[0] == '/';
    std::string_view rest = rooted ? path.substr(1) : path;

    std::vector<Segment> segments;
    while (true) {
        const size_t slash = rest.find('/');
        std::string_view raw = rest.substr(0, slash);
        auto decoded = decodeSegment(raw);
        if (!decoded) return Route{RouteKind::BadRequest, {}};
        segments.push_back(Segment{raw, std::move(*decoded)});
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }

    bool canonical = rooted;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& d = segments[i].decoded;
        const bool last = i + 1 == segments.size();
        if ((d.empty() && !last) || d == "." || d == "..") canonical = false;
    }

    if (!canonical) {
        std::vector<std::string_view> kept;
        for (const Segment& s : segments) {
            if (s.decoded.empty() || s.decoded == ".") continue;
            if (s.decoded == "..") {
                if (!kept.empty()) kept.pop_back();
                continue;
            }
            kept.push_back(s.raw);
        }
        std::string location;
        for (std::string_view s : kept) {
            location += '/';
            location += s;
        }
        const std::string& lastSeg = segments.back().decoded;
        if (location.empty() || lastSeg.empty() || lastSeg == "." || lastSeg == "..") location += '/';
        if (!query.empty()) {
            location += '?';
            location += query;
        }
        return Route{RouteKind::Redirect, safeForHeader(location)};
    }

    if (segments.size() == 2 && segments[0].decoded == "api") {
        if (segments[1].decoded == "status") return Route{RouteKind::Status, {}};
        if (segments[1].decoded == "toggle") return Route{RouteKind::Toggle, {}};
        if (segments[1].decoded == "events") return Route{RouteKind::Events, {}};
        if (segments[1].decoded == "history") return Route{RouteKind::History, {}};
        if (segments[1].decoded == "session") return Route{RouteKind::Session, {}};
        if (segments[1].decoded == "automation") return Route{RouteKind::Automation, {}};
        if (segments[1].decoded == "journal") return Route{RouteKind::Journal, {}};
    }
    if (segments.size() == 1 && segments[0].decoded == "metrics") return Route{RouteKind::Metrics, {}};
    return Route{RouteKind::Index, {}};
}

}  // namespace relaisd
