// URL query strings and relay IDs as the toggle call reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relaisd {

// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

// Decodes a URL component: '+' becomes a space, %XX becomes that byte.
// Nothing for a malformed escape ('%' without two hex digits).
std::optional<std::string> decodeQueryComponent(std::string_view text);

// Splits a query string (without '?') into decoded key/value pairs in order.
// Pairs that are empty, hold a ';' or a malformed escape are dropped; a pair
// without '=' is a key with an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// The first value of the key (compared exactly, with case); empty if absent.
std::string firstQueryValue(std::string_view query, std::string_view key);

// Whether the key (compared exactly) appears in the query.
bool hasQueryKey(std::string_view query, std::string_view key);

// A count such as "limit=": one or more ASCII digits, at least 1; a larger
// count than `most` is `most`. Nothing for anything else.
std::optional<std::size_t> parseLimit(std::string_view text, std::size_t most);

// A decimal relay ID: an optional single sign, then one or more ASCII
// digits (leading zeros allowed), within the signed 32-bit range. Nothing
// for anything else.
std::optional<int32_t> parseRelayId(std::string_view text);

}  // namespace relaisd
