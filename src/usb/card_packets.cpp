#include "usb/card_packets.h"

#include <string>

#include "usb/usb_error_text.h"

namespace relaisd {

Status sendDataBytes(const DataByteSequence& sequence, const PacketWriter& write) {
    const std::string total = std::to_string(sequence.size());
    for (size_t i = 0; i < sequence.size(); ++i) {
        CardPacket packet = setOutputsPacket(sequence[i]);
        int transferred = 0;
        const int r = write(packet, transferred);
        const std::string which = "Paket " + std::to_string(i + 1) + " von " + total + ": ";
        if (r < 0) return wrapError(which, libusbError(r));
        if (transferred != static_cast<int>(packet.size())) {
            return makeError(which + "nur " + std::to_string(transferred) + " von " + std::to_string(packet.size()) +
                             " Bytes übertragen");
        }
    }
    return {};
}

// libusb's synchronous calls submit the transfer and handle events on this
// thread until it completes: the same traffic as an event thread waiting for
// each completion, one packet in flight at a time, without a thread to stop.
// On the time limit libusb cancels the transfer and waits for the kernel to
// give it back before returning.
PacketWriter endpointWriter(libusb_device_handle* handle, const EndpointDesc& endpoint,
                            std::chrono::milliseconds timeout) {
    const auto limit = static_cast<unsigned>(timeout.count());
    return [handle, endpoint, limit](CardPacket& packet, int& transferred) {
        const int length = static_cast<int>(packet.size());
        switch (endpoint.transferType) {
            case LIBUSB_TRANSFER_TYPE_BULK:
                return libusb_bulk_transfer(handle, endpoint.address, packet.data(), length, &transferred, limit);
            case LIBUSB_TRANSFER_TYPE_INTERRUPT:
                return libusb_interrupt_transfer(handle, endpoint.address, packet.data(), length, &transferred,
                                                 limit);
            default:  // a control or isochronous 0x02 is no card we can drive
                return static_cast<int>(LIBUSB_ERROR_NOT_SUPPORTED);
        }
    };
}

}  // namespace relaisd
