// Reading the relay card's traffic out of the emulated board's trace.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {

struct CardTraffic {
    std::vector<std::string> packets;  // bytes of every OUT packet, as traced
    std::vector<std::string> statuses;
    std::vector<std::string> latched;  // patterns, in order
    std::vector<int> cards;            // card index of every packet
};

inline CardTraffic cardTraffic(const DaemonRun& daemon) {
    CardTraffic t;
    for (const TraceLine& line : daemon.trace()) {
        const boost::json::object& e = line.event;
        if (isEvent(e, "usb_packet")) {
            t.packets.push_back(boost::json::value_to<std::string>(e.at("bytes")));
            t.statuses.push_back(boost::json::value_to<std::string>(e.at("status")));
            t.cards.push_back(e.at("card").to_number<int>());
        } else if (isEvent(e, "usb_latch")) {
            t.latched.push_back(boost::json::value_to<std::string>(e.at("pattern")));
        }
    }
    return t;
}

// The 28 packets that carry `bits` (bit 7 first), as the trace writes bytes.
inline std::vector<std::string> packetsFor(const std::string& bits) {
    std::vector<int> levels{0x00};
    for (char b : bits) {
        if (b == '1') levels.insert(levels.end(), {0x20, 0x28, 0x20});
        else levels.insert(levels.end(), {0x00, 0x08, 0x00});
    }
    levels.insert(levels.end(), {0x00, 0x01, 0x00});
    std::vector<std::string> out;
    for (int level : levels) {
        char text[64];
        std::snprintf(text, sizeof text, "a16a1f0010%02x3f00000000", level);
        out.push_back(text);
    }
    return out;
}

inline const char* kUsbHeader = "\n--- [USB ABACOM SCHALTVORGANG] ---\n";

inline std::string successBlock(const std::string& bits) {
    return std::string(kUsbHeader) + "[⚙️] Sende Bitmaske an Schieberegister: " + bits +
           "\n[✅] ERFOLG! Signal-Bytes an Schieberegister übergeben.\n--- [USB DEBUG ENDE] ---\n\n";
}

}  // namespace relaisd::e2e
