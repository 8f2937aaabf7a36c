// The reserve protection: relay names matched after Unicode simple lower-casing.
#include <gtest/gtest.h>

#include "relays/switching.h"

namespace relaisd {
namespace {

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
