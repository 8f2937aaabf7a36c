// UTF-8 decoding, Unicode simple lower-casing and the ASCII case rules.
#include <gtest/gtest.h>

#include <string>

#include "text/ascii.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace relaisd {
namespace {

TEST(LowerCase, MapsUtf8CharacterByCharacter) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        // clang-format off
        {"Netz RESERVE 2", "netz reserve 2"},
        {"\xC3\x84RGER \xC3\x9C", "\xC3\xA4rger \xC3\xBC"},          // ÄRGER Ü
        {"\xC4\xB0", "i"},                                           // U+0130 maps to plain i (simple mapping)
        {"\xE2\x84\xAA", "k"},                                       // KELVIN SIGN
        {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},    // ΣΟΣ: no final-sigma context
        {"\xD0\x94\xF0\x90\x90\x80", "\xD0\xB4\xF0\x90\x90\xA8"},    // Д, DESERET CAPITAL LONG I
        {"\xC5\xBF", "\xC5\xBF"},                                    // long s has no lower-case mapping
        // Bytes that are not UTF-8 stay as they are, the rest is mapped.
        {"A\xFF" "B\xC3" "C\xE2\x84" "\xED\xA0\x80" "\xC0\xAF" "D", "a\xFF" "b\xC3" "c\xE2\x84" "\xED\xA0\x80" "\xC0\xAF" "d"},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(toLowerUtf8(c.in), c.out) << c.in;
}

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t length;  // 0: not well-formed
        char32_t cp;
    } cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"two bytes", "\xC3\x84", 2, 0xC4},
        {"three bytes", "\xE2\x84\xAA", 3, 0x212A},
        {"four bytes", "\xF0\x90\x90\x80", 4, 0x10400},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"stray continuation", "\x80", 0, 0},
        {"overlong slash", "\xC0\xAF", 0, 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"cut off", "\xE2\x84", 0, 0},
        {"not a lead byte", "\xFF", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char32_t cp = 0;
        std::size_t length = decodeUtf8(c.bytes, 0, cp);
        EXPECT_EQ(length, c.length);
        if (length != 0) {
            EXPECT_EQ(cp, c.cp);
            std::string again;
            appendUtf8(again, cp);
            EXPECT_EQ(again, c.bytes);
        }
    }
}

TEST(Ascii, CaseRulesTouchOnlyAToZ) {
    EXPECT_TRUE(equalsIgnoringCase("Transfer-Encoding", "transfer-encoding"));
    EXPECT_TRUE(equalsIgnoringCase("", ""));
    EXPECT_FALSE(equalsIgnoringCase("chunked", "chunke"));
    EXPECT_FALSE(equalsIgnoringCase("\xC3\x84", "\xC3\xA4"));  // Ä is not ASCII
    EXPECT_FALSE(equalsIgnoringCase("[", "{"));                // 0x5B and 0x7B differ by 0x20 too
    EXPECT_EQ(asciiLower("Content-TYPE \xC3\x84@["), "content-type \xC3\x84@[");
}

}  // namespace
}  // namespace relaisd
