// The relay card behind the USB bridge: pins D7..D0, D5 data, D3 shift clock
// (rising edge shifts in), D0 latch (rising edge copies the shift register
// to the relay outputs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime.h"

namespace emuboard {

// Applies one set-outputs packet the bridge accepted; traces a latch.
void applyBridgePacket(RelayCard& card, const uint8_t* data, size_t size);

}  // namespace emuboard
