/*
 * Looks up, in the copied descriptor tree of a DeviceDesc, the configuration, the interface's
 * alternate setting and the endpoint that a card update needs, each step taking the result of the
 * one before. A miss becomes an error whose text lists what the descriptor does offer, written
 * with the helpers of usb_error_text. The returned pointers point into the DeviceDesc passed in,
 * so they stay valid only while that object lives unchanged.
 */
#include "usb/card_descriptor.h"

#include <algorithm>
#include <string>

namespace relaisd {

Result<const ConfigDesc*> findConfig(const DeviceDesc& dev, int value) {
    std::vector<int> ids;
    for (const ConfigDesc& c : dev.configs) {
        if (c.value == value) return &c;
        ids.push_back(c.value);
    }
    // The ids are sorted only for the message; the search above goes in descriptor order, so with
    // duplicate values the first one wins.
    std::sort(ids.begin(), ids.end());
    return makeError("device " + deviceText(dev.id) + ": configuration id " + std::to_string(value) +
                     " not found in the descriptor of the device. Available config ids: " + listText(ids));
}

Result<const AltSettingDesc*> findAltSetting(const DeviceDesc& dev, const ConfigDesc& config, int number, int alt) {
    const std::string where = "descriptor of interface (" + std::to_string(number) + ", " + std::to_string(alt) +
                              ") in " + configText(dev.id, config.value) + ": ";
    const InterfaceDesc* found = nullptr;
    std::vector<int> numbers;
    for (const InterfaceDesc& i : config.interfaces) {
        // The first interface with this number is taken, but every number is listed, in descriptor
        // order and unsorted.
        if (!found && i.number == number) found = &i;
        numbers.push_back(i.number);
    }
    if (!found) {
        return makeError(where + "interface " + std::to_string(number) +
                         " not found, available interface numbers: " + listText(numbers));
    }
    std::vector<int> alts;
    for (const AltSettingDesc& a : found->altSettings) {
        if (a.alternate == alt) return &a;
        alts.push_back(a.alternate);
    }
    const std::string intf = "Interface " + std::to_string(found->number) + " (" +
                             std::to_string(found->altSettings.size()) + " alternate settings)";
    return makeError(where + "alternate setting " + std::to_string(alt) + " not found for " + intf +
                     ", available alt settings: " + listText(alts));
}

Result<EndpointDesc> findEndpoint(const DeviceDesc& dev, int config, const AltSettingDesc& setting,
                                  uint8_t address) {
    std::vector<std::string> entries;
    for (const EndpointDesc& e : setting.endpoints) {
        if (e.address == address) return e;
        entries.push_back(endpointEntryText(e.address));
    }
    // The entries are sorted as text, so "0x02(2,OUT)" comes before "0x81(1,IN)".
    std::sort(entries.begin(), entries.end());
    return makeError(interfaceText(dev.id, config, setting.number, setting.alternate) +
                     " does not have endpoint with address " + endpointAddressText(address) +
                     ". Available endpoints: " + listText(entries));
}

}  // namespace relaisd
