#include "web/query.h"

#include <gtest/gtest.h>

#include <optional>

namespace relaisd {
namespace {

// The query string of /api/toggle and the relay ID it toggles, if any.
TEST(ToggleQuery, FirstIdValueParsedStrictly) {
    struct Case {
        const char* query;
        std::optional<int32_t> id;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"id", std::nullopt},
        {"id=", std::nullopt},
        {"id=3", 3},
        {"id=007", 7},
        {"id=-2", -2},
        {"id=-0", 0},
        {"id=%2B3", 3},
        {"id=+3", std::nullopt},  // '+' decodes to a space
        {"id=2147483647", 2147483647},
        {"id=-2147483648", -2147483647 - 1},
        {"id=2147483648", std::nullopt},
        {"id=-2147483649", std::nullopt},
        {"id=00000000000000000000000000042", 42},
        {"id=99999999999999999999999", std::nullopt},
        {"id=%203", std::nullopt},
        {"id=3%20", std::nullopt},
        {"id=3abc", std::nullopt},
        {"id=abc", std::nullopt},
        {"id=0x2", std::nullopt},
        {"id=1.5", std::nullopt},
        {"id=1e3", std::nullopt},
        {"id=1_000", std::nullopt},
        {"id=--3", std::nullopt},
        {"id=-", std::nullopt},
        {"id=%D9%A3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {"id=3&id=4", 3},
        {"ID=3", std::nullopt},
        {"x=1&id=5", 5},
        {"a;b=1&id=6", 6},         // a pair with ';' is dropped, the rest stays
        {"id=3;x=1&id=4", 4},      // ... also when it is the id pair
        {"id=%zz&id=8", 8},        // malformed escape drops the pair
        {"id=%4&id=9", 9},         // cut-off escape
        {"%zz=1&id=2", 2},         // malformed key drops its pair only
        {"&&id=4&", 4},
        {"%69d=5", 5},             // encoded key
        {"id=%33", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseRelayId(firstQueryValue(c.query, "id")), c.id) << "query " << c.query;
    }
}

TEST(ParseQuery, KeepsOrderAndDecodes) {
    auto pairs = parseQuery("a=1&b&a=x+y%21&=v&c=d=e");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "1"}, {"b", ""}, {"a", "x y!"}, {"", "v"}, {"c", "d=e"}};
    EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace relaisd
