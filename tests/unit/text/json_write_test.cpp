/*
 * Checks the JSON text helpers: appending members to an object built by hand, formatting doubles,
 * and escaping strings. Member appends write a comma before a member except right after an opening
 * brace, as the nested object shows. Numbers use the shortest digits that round-trip: plain
 * decimals from 1e-6 up to below 1e21, exponent form outside that range. Strings escape quotes,
 * backslashes and control characters, the HTML-sensitive <, > and &, and U+2028/U+2029. Valid
 * UTF-8 passes through, and each byte of an invalid sequence becomes U+FFFD.
 */
#include "text/json_write.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace relaisd {
namespace {

// Members written piece by piece: a comma only between them, the text
// escaped, and null for a number JSON cannot write.
TEST(JsonMembers, MakeOneObjectWithCommasOnlyBetweenMembers) {
    // The opening brace is written by hand, so the first member gets no leading comma.
    std::string out = "{";
    appendJsonText(out, "name", "A\"<");
    appendJsonNumber(out, "value", 12.5);
    // NaN and infinity have no JSON form and are written as null.
    appendJsonNumber(out, "missing", std::numeric_limits<double>::quiet_NaN());
    appendJsonNumber(out, "far", std::numeric_limits<double>::infinity());
    appendJsonKey(out, "nested");
    out += '{';
    appendJsonKey(out, "on");
    out += "true}}";
    EXPECT_EQ(out, R"({"name":"A\"\u003c","value":12.5,"missing":null,"far":null,"nested":{"on":true}})");
}

TEST(FormatJsonNumber, WritesNumbersAsJavaScriptDoes) {
    struct Case {
        double value;
        const char* text;
    };
    // Worked edges: 1e-6 stays "0.000001" but 1e-7 becomes "1e-7". 1e20 is written out in full,
    // while 1e21 becomes "1e+21". -0.0 keeps its sign as "-0".
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {12.0, "12"},
        {-230.0, "-230"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.123, "123456789.123"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {123e-20, "1.23e-18"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {2.5e21, "2.5e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.5, "0.5"},
        {12.345, "12.345"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatJsonNumber(c.value), c.text) << "value " << c.value;
    }
}

TEST(AppendJsonString, EscapesEveryClass) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1b\x1f"sv, R"("\u0001\u001b\u001f")"},
        {"\0x"sv, R"("\u0000x")"},
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        {"/ ' \x7f", "\"/ ' \x7f\""},
        {"Grüße Öl", "\"Grüße Öl\""},
        {"€ 😀", "\"€ 😀\""},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         R"("a\u2028b\u2029")"},
        // invalid UTF-8: lone continuation, bad lead bytes, truncated sequences
        {"\x80", R"("\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut off at the end
        {"\xE2\x82x", R"("\ufffd\ufffdx")"},                    // cut off in the middle
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xFF\xFE", R"("\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out) << "input " << ::testing::PrintToString(std::string(c.in));
    }
}

}  // namespace
}  // namespace relaisd
