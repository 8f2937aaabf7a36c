/*
 * Parses URL query strings into decoded key/value pairs and reads numeric parameters. parseQuery
 * splits the string on '&' and decodes each side with decodeQueryComponent, which uses
 * hexDigitValue for %XX escapes. firstQueryValue and hasQueryKey parse the whole query again on
 * every call. parseLimit and parseRelayId turn one value into a bounded count or an int32 ID.
 */
#include "web/query.h"

#include <algorithm>
#include <limits>

namespace relaisd {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the '%'. "%4" at the end makes i + 2 equal the size, so
            // it is rejected.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexDigitValue(text[i + 1]);
            const int lo = hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For example, "%2F" gives 2*16+15 = 47, which is '/'. "%00" puts a NUL byte into the
            // result.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // An empty pair, as between the two '&' of "a&&b", is skipped. A pair holding ';' is
        // dropped whole.
        if (!pair.empty() && pair.find(';') == std::string_view::npos) {
            const size_t eq = pair.find('=');
            std::string_view rawKey = pair.substr(0, eq);
            std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            auto key = decodeQueryComponent(rawKey);
            auto value = decodeQueryComponent(rawValue);
            // A bad escape on either side drops the whole pair.
            if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
    for (auto& [k, v] : parseQuery(query)) {
        if (k == key) return v;
    }
    return {};
}

bool hasQueryKey(std::string_view query, std::string_view key) {
    for (auto& [k, v] : parseQuery(query)) {
        if (k == key) return true;
    }
    return false;
}

std::optional<std::size_t> parseLimit(std::string_view text, std::size_t most) {
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Past `most` it stays there: any number of digits is safe.
        value = std::min(value * 10 + static_cast<std::size_t>(c - '0'), most + 1);
    }
    // "0" and "000" are both rejected.
    if (value == 0) return std::nullopt;
    return std::min(value, most);
}

std::optional<int32_t> parseRelayId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude with a ceiling just above the int32 range, so
    // any number of leading zeros and any length of digits is safe.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLimit) return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace relaisd
