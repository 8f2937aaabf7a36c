// The relay pattern of a table and the exact packets that carry it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

RelaisConf on(int32_t id) { return {id, "R" + std::to_string(id), "", true}; }
RelaisConf off(int32_t id) { return {id, "R" + std::to_string(id), "", false}; }

// The 28 level bytes written out: the all-low start, one triple per bit
// from bit 7 down, then the latch pulse.
std::vector<uint8_t> expectedBytes(const std::string& bits) {
    std::vector<uint8_t> out{0x00};
    for (char b : bits) {
        if (b == '1') out.insert(out.end(), {0x20, 0x28, 0x20});
        else out.insert(out.end(), {0x00, 0x08, 0x00});
    }
    out.insert(out.end(), {0x00, 0x01, 0x00});
    return out;
}

struct PatternCase {
    const char* name;
    std::vector<RelaisConf> table;
    const char* bits;
};

TEST(RelayPattern, TableGivesBitmaskAndDataBytes) {
    const PatternCase cases[] = {
        {"all off", {off(1), off(2), off(3), off(9)}, "00000000"},
        {"empty table", {}, "00000000"},
        {"relay 9 is bit 7, shifted first", {off(2), on(9)}, "10000000"},
        {"relay 2 is bit 0, shifted last", {on(2), off(9)}, "00000001"},
        {"several", {on(2), on(4), on(7), on(9)}, "10100101"},
        {"ids without a card output", {on(1), on(0), on(-1), on(10), on(12), on(INT32_MIN), on(INT32_MAX)},
         "00000000"},
        {"duplicate ids set one bit", {on(5), on(5)}, "00001000"},
        {"a duplicate that is on counts", {off(5), on(5)}, "00001000"},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t mask = relayBitmask(c.table);
        EXPECT_EQ(bitmaskText(mask), c.bits);
        const DataByteSequence seq = dataByteSequence(mask);
        EXPECT_EQ(std::vector<uint8_t>(seq.begin(), seq.end()), expectedBytes(c.bits));
    }
}

TEST(RelayPattern, SetOutputsPacketBytes) {
    for (uint8_t data : {0x00, 0x08, 0x20, 0x28, 0x01}) {
        const CardPacket expected{0xA1, 0x6A, 0x1F, 0x00, 0x10, data, 0x3F, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(setOutputsPacket(data), expected) << int(data);
    }
}

}  // namespace
}  // namespace relaisd
