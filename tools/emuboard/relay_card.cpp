/*
 * Applies the bridge's set-outputs packets to the card's pins: byte 5 holds the new levels, and a
 * rising clock bit shifts the data bit into the register. A rising latch bit copies the register
 * to the relay outputs and traces it.
 */
#include "relay_card.h"

namespace emuboard {

namespace json = boost::json;

namespace {
constexpr uint8_t setOutputs = 0xA1;
constexpr uint8_t dataPin = 1 << 5;
constexpr uint8_t clockPin = 1 << 3;
constexpr uint8_t latchPin = 1 << 0;
}  // namespace

void applyBridgePacket(RelayCard& card, const uint8_t* data, size_t size) {
    if (size < 6 || data[0] != setOutputs) return;
    uint8_t levels = data[5];
    // Rising edges are bits high now and low before, e.g. pins 0x20 then levels 0x28 give 0x08: a
    // clock edge that shifts in 1.
    uint8_t rising = static_cast<uint8_t>(~card.pins & levels);
    card.pins = levels;
    if (rising & clockPin) card.shift = static_cast<uint8_t>(card.shift << 1 | ((levels & dataPin) ? 1 : 0));
    if (rising & latchPin) {
        card.latched = card.shift;
        traceEvent("usb_latch", json::object{{"card", card.index},
                                             {"pattern", binary8(card.latched)},
                                             {"value", card.latched}});
    }
}

}  // namespace emuboard
