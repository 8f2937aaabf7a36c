// Writing the packet sequence to the card's OUT endpoint.
#pragma once

#include <libusb.h>

#include <chrono>
#include <functional>

#include "core/result.h"
#include "usb/card_descriptor.h"
#include "usb/relay_pattern.h"

namespace relaisd {

// How long one packet may take. A card that never accepts a packet must not
// keep the update, and with it the hardware lock, waiting.
inline constexpr std::chrono::milliseconds kCardPacketTimeout{500};

// Writes one packet; returns 0 or a libusb error code, and the bytes written.
using PacketWriter = std::function<int(CardPacket& packet, int& transferred)>;

// Sends the packets in order, one after the other with no pause. Stops at the
// first packet that fails or is written short, so no latch pulse follows a
// missed shift step (the card then keeps its previous outputs), and the
// lock is held for at most one time limit. The error reads
// "Paket N von 28: libusb: ... [code C]" or "Paket N von 28: nur B von 11 Bytes übertragen".
Status sendDataBytes(const DataByteSequence& sequence, const PacketWriter& write);

// The writer for an open card: a synchronous transfer of the endpoint's own
// type with the time limit.
PacketWriter endpointWriter(libusb_device_handle* handle, const EndpointDesc& endpoint,
                            std::chrono::milliseconds timeout = kCardPacketTimeout);

}  // namespace relaisd
