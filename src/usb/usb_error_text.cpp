/*
 * Builds the text pieces of the card link's error messages. libusbErrorText pairs a fixed
 * description table with the numeric code. The device, configuration, interface and endpoint texts
 * nest, each adding its own field to the one before, so an interface reads
 * vid=…,pid=…,bus=…,addr=…,config=…,if=…,alt=…. The two listText overloads write the lists of
 * available values that the lookups put into their errors.
 */
#include "usb/usb_error_text.h"

#include <cstdio>

namespace relaisd {
namespace {

// The card link's own wording of libusb's codes (not libusb_strerror, whose
// texts differ between libusb releases).
const char* libusbDescription(int code) {
    // An unknown code still shows its number through libusbErrorText, e.g. "libusb: unknown error
    // [code -99]".
    switch (code) {
        case 0: return "success";
        case -1: return "i/o error";
        case -2: return "invalid param";
        case -3: return "bad access";
        case -4: return "no device";
        case -5: return "not found";
        case -6: return "device or resource busy";
        case -7: return "timeout";
        case -8: return "overflow";
        case -9: return "pipe error";
        case -10: return "interrupted";
        case -11: return "out of memory";
        case -12: return "not supported";
        default: return "unknown error";  // -99 and anything libusb adds later
    }
}

std::string hex4(uint16_t value) {
    char buf[8];
    // Four lower-case hex digits with leading zeros, e.g. 0x1A86 gives "1a86"; a uint16_t never
    // needs more, so eight bytes hold it with the terminator.
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(value));
    return buf;
}

}  // namespace

std::string libusbErrorText(int code) {
    return std::string("libusb: ") + libusbDescription(code) + " [code " + std::to_string(code) + "]";
}

std::string deviceText(const UsbDeviceId& dev) {
    return "vid=" + hex4(dev.vendor) + ",pid=" + hex4(dev.product) + ",bus=" + std::to_string(dev.bus) +
           ",addr=" + std::to_string(dev.address);
}

std::string configText(const UsbDeviceId& dev, int config) {
    return deviceText(dev) + ",config=" + std::to_string(config);
}

std::string interfaceText(const UsbDeviceId& dev, int config, int number, int alt) {
    return configText(dev, config) + ",if=" + std::to_string(number) + ",alt=" + std::to_string(alt);
}

std::string endpointAddressText(uint8_t address) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(address));
    return buf;
}

std::string endpointEntryText(uint8_t address) {
    // Bit 7 gives the direction and bits 0..3 the endpoint number: 0x82 gives "0x82(2,IN)" and
    // 0x02 gives "0x02(2,OUT)".
    const char* direction = (address & 0x80) ? "IN" : "OUT";
    return endpointAddressText(address) + "(" + std::to_string(address & 0x0F) + "," + direction + ")";
}

std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        // Items are separated by one space with no comma: {1, 2} gives "[1 2]", and an empty list
        // gives "[]".
        if (i) text += ' ';
        text += items[i];
    }
    return text + "]";
}

std::string listText(const std::vector<int>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (int v : items) texts.push_back(std::to_string(v));
    return listText(texts);
}

}  // namespace relaisd
