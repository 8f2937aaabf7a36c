// The relay pattern and the packets that shift it into the card's shift
// register. Pure functions: no USB here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"

namespace relaisd {

inline constexpr size_t kCardPacketLength = 11;
inline constexpr size_t kCardPacketsPerUpdate = 28;  // 1 + 8 x 3 + 3

using CardPacket = std::array<uint8_t, kCardPacketLength>;
using DataByteSequence = std::array<uint8_t, kCardPacketsPerUpdate>;

// Bit ID-2 for every entry that is on with an ID from 2 to 9; the main
// switch (ID 1) and IDs without a card output contribute nothing.
uint8_t relayBitmask(const std::vector<RelaisConf>& table);

// The pin levels of the 28 packets: all low, then each bit from bit 7 down to
// bit 0 as data set / clock high / clock low, then the latch pulse.
DataByteSequence dataByteSequence(uint8_t bitmask);

// The bridge's set-outputs command around one level byte of D7..D0.
CardPacket setOutputsPacket(uint8_t dataByte);

// The pattern in base two, eight digits with leading zeros.
std::string bitmaskText(uint8_t bitmask);

}  // namespace relaisd
