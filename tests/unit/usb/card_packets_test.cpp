// Sending the packet sequence: order, and what a failed packet does.
#include <gtest/gtest.h>

#include <vector>

#include "usb/card_packets.h"

namespace relaisd {
namespace {

struct Writes {
    std::vector<CardPacket> packets;
    int failAt = 0;  // 1-based packet number that fails; 0: none
    int result = 0;
    int transferredOnFail = 0;

    PacketWriter writer() {
        return [this](CardPacket& p, int& transferred) {
            packets.push_back(p);
            if (static_cast<int>(packets.size()) == failAt) {
                transferred = transferredOnFail;
                return result;
            }
            transferred = static_cast<int>(p.size());
            return 0;
        };
    }
};

TEST(CardPackets, AllPacketsInOrder) {
    Writes w;
    const DataByteSequence seq = dataByteSequence(0xA5);
    ASSERT_TRUE(sendDataBytes(seq, w.writer()));
    ASSERT_EQ(w.packets.size(), 28u);
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(w.packets[i], setOutputsPacket(seq[i])) << i;
}

TEST(CardPackets, FirstFailureEndsTheUpdateWithItsError) {
    const struct {
        int failAt;
        int result;
        int transferred;
        const char* text;
    } cases[] = {
        {1, -9, 0, "Paket 1 von 28: libusb: pipe error [code -9]"},
        {14, -7, 0, "Paket 14 von 28: libusb: timeout [code -7]"},
        {27, -4, 0, "Paket 27 von 28: libusb: no device [code -4]"},
        {28, 0, 3, "Paket 28 von 28: nur 3 von 11 Bytes übertragen"},
    };
    for (const auto& c : cases) {
        Writes w{{}, c.failAt, c.result, c.transferred};
        Status s = sendDataBytes(dataByteSequence(0), w.writer());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, c.text);
        // Nothing after the failed packet: no latch pulse over a missed step.
        EXPECT_EQ(w.packets.size(), static_cast<size_t>(c.failAt));
    }
}

}  // namespace
}  // namespace relaisd
