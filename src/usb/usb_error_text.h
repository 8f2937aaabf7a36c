// Error texts of the card link: libusb codes and the way devices,
// configurations, interfaces and endpoints are written in messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace relaisd {

// "libusb: <description> [code <n>]"; an unknown code is described as
// "unknown error" with its own number.
std::string libusbErrorText(int code);
inline Error libusbError(int code) { return makeError(libusbErrorText(code)); }

// Where a device sits, as far as the messages need it.
struct UsbDeviceId {
    uint16_t vendor = 0;
    uint16_t product = 0;
    int bus = 0;
    int address = 0;
};

std::string deviceText(const UsbDeviceId& dev);                                      // vid=1a86,pid=5512,bus=1,addr=4
std::string configText(const UsbDeviceId& dev, int config);                          // <device>,config=1
std::string interfaceText(const UsbDeviceId& dev, int config, int number, int alt);  // <config>,if=0,alt=0
std::string endpointAddressText(uint8_t address);                                    // 0x81
std::string endpointEntryText(uint8_t address);                                  // 0x82(2,IN)

// "[a b c]"
std::string listText(const std::vector<std::string>& items);
std::string listText(const std::vector<int>& items);

}  // namespace relaisd
