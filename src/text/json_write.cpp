/*
 * Turns values into JSON text by appending to a caller's string. formatJsonNumber takes the
 * shortest scientific digits from std::to_chars and lays them out again in plain or exponent
 * notation. appendJsonString escapes byte by byte and passes valid multi-byte UTF-8 through after
 * checking it with decodeUtf8. appendJsonKey decides on the comma between members by looking at
 * the last character already written. Because of that, appendJsonText and appendJsonNumber can
 * follow an opening '{' in any order without separate state.
 */
#include "text/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "text/utf8.h"

namespace relaisd {

std::string formatJsonNumber(double value) {
    // Zero is handled first because the digit layout below assumes a nonzero leading digit;
    // signbit keeps -0.0 apart from 0.0.
    if (value == 0) return std::signbit(value) ? "-0" : "0";

    // Shortest round-trip digits in scientific form, "d.ddde+XX", then laid
    // out again the way JavaScript chooses between plain and exponent form.
    std::array<char, 64> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value), std::chars_format::scientific);
    (void)ec;  // 64 bytes hold any double
    std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
    size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos)) {
        if (c != '.') digits.push_back(c);
    }
    // The exponent text carries its sign, e.g. "+02" or "-07", and atoi reads both.
    int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // position of the decimal point after the first digit
    std::string out = value < 0 ? "-" : "";
    // Worked numbers: 1500 gives "1.5e+03", digits "15", k=2, n=4, so this branch writes "15" plus
    // two zeros, "1500"; 1e21 has n=22 and falls through to the exponent form "1e+21".
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<size_t>(n));
        out += '.';
        out += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 < 0 ? '-' : '+';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t ignored = 0;
        const size_t len = decodeUtf8(text, i, ignored);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        std::string_view seq = text.substr(i, len);
        if (seq == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out += seq;
        }
        i += len;
    }
    out += '"';
}

void appendJsonKey(std::string& out, std::string_view key) {
    // The key is copied without escaping. An empty out, or one ending in '{', starts an object's
    // first member; any other last character, such as the '}' of a nested object or a digit, gets
    // a comma first.
    if (!out.empty() && out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void appendJsonText(std::string& out, std::string_view key, std::string_view text) {
    appendJsonKey(out, key);
    appendJsonString(out, text);
}

void appendJsonNumber(std::string& out, std::string_view key, double value) {
    appendJsonKey(out, key);
    // NaN and the infinities become null, so formatJsonNumber is only given finite values here.
    out += std::isfinite(value) ? formatJsonNumber(value) : "null";
}

}  // namespace relaisd
