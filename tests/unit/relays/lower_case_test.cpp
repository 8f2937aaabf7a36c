// Unicode simple lower-casing of relay names, and the reserve protection on it.
#include <gtest/gtest.h>

#include <string>

#include "relays/lower_case.h"
#include "relays/switching.h"

namespace relaisd {
namespace {

TEST(LowerCase, MapsUtf8CharacterByCharacter) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Netz RESERVE 2", "netz reserve 2"},
        {"\xC3\x84RGER \xC3\x9C", "\xC3\xA4rger \xC3\xBC"},          // ÄRGER Ü
        {"\xC4\xB0", "i"},                                           // U+0130 maps to plain i (simple mapping)
        {"\xE2\x84\xAA", "k"},                                       // KELVIN SIGN
        {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},    // ΣΟΣ: no final-sigma context
        {"\xD0\x94\xF0\x90\x90\x80", "\xD0\xB4\xF0\x90\x90\xA8"},    // Д, DESERET CAPITAL LONG I
        {"\xC5\xBF", "\xC5\xBF"},                                    // long s has no lower-case mapping
        // Bytes that are not UTF-8 stay as they are, the rest is mapped.
        {"A\xFF" "B\xC3" "C\xE2\x84" "\xED\xA0\x80" "\xC0\xAF" "D", "a\xFF" "b\xC3" "c\xE2\x84" "\xED\xA0\x80" "\xC0\xAF" "d"},
    };
    for (const auto& c : cases) EXPECT_EQ(toLowerUtf8(c.in), c.out) << c.in;
}

TEST(LowerCase, ReserveProtection) {
    for (const char* name : {"Reserve", "RESERVE 2", "Netzreserve", "reserve hauptschalter", "ReSeRvE",
                             "\xC3\x84 RESERVE \xC3\x9C"}) {
        EXPECT_TRUE(isReserveProtected(name)) << name;
    }
    for (const char* name : {"Res", "Reserv", "R e s e r v e", "", "Re\xFFserve", "Re\xC5\xBF" "erve"}) {
        EXPECT_FALSE(isReserveProtected(name)) << name;
    }
}

}  // namespace
}  // namespace relaisd
