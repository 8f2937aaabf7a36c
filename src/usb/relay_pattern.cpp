#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

// Pins of the bridge wired to the shift register.
constexpr uint8_t kLatch = 0x01;  // D0: rising edge copies the register to the outputs
constexpr uint8_t kClock = 0x08;  // D3: rising edge shifts the data line in
constexpr uint8_t kData = 0x20;   // D5: serial data

}  // namespace

uint8_t relayBitmask(const std::vector<RelaisConf>& table) {
    uint8_t mask = 0;
    for (const RelaisConf& r : table) {
        if (r.State && r.ID >= 2 && r.ID <= 9) mask |= static_cast<uint8_t>(1u << (r.ID - 2));
    }
    return mask;
}

DataByteSequence dataByteSequence(uint8_t bitmask) {
    DataByteSequence seq{};
    size_t n = 0;
    seq[n++] = 0x00;
    for (int bit = 7; bit >= 0; --bit) {
        const uint8_t data = (bitmask >> bit) & 1u ? kData : 0x00;
        seq[n++] = data;
        seq[n++] = data | kClock;
        seq[n++] = data;  // clock low, data line held
    }
    seq[n++] = 0x00;
    seq[n++] = kLatch;
    seq[n++] = 0x00;
    return seq;
}

CardPacket setOutputsPacket(uint8_t dataByte) {
    CardPacket p{};
    p[0] = 0xA1;      // set output pins
    p[1] = 0x6A;      // second command byte
    p[2] = 0x1F;      // apply bytes 3 to 7
    p[3] = 0x00;      // pin group 8..15: levels low
    p[4] = 0x10;      // pin group 8..15: all inputs (bit 4 is always set)
    p[5] = dataByte;  // levels of D7..D0
    p[6] = 0x3F;      // D0..D5 outputs, D6 and D7 inputs
    p[7] = 0x00;      // output-only group 16..19: low
    return p;
}

std::string bitmaskText(uint8_t bitmask) {
    std::string text(8, '0');
    for (int bit = 0; bit < 8; ++bit) {
        if ((bitmask >> bit) & 1u) text[7 - bit] = '1';
    }
    return text;
}

}  // namespace relaisd
