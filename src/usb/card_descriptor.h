// A copy of what the card's USB descriptors say, taken while searching for
// the card, and the checks made against it before anything is sent.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "usb/usb_error_text.h"

namespace relaisd {

struct EndpointDesc {
    uint8_t address = 0;
    uint8_t transferType = 0;  // LIBUSB_TRANSFER_TYPE_* (bmAttributes bits 0..1)
};

struct AltSettingDesc {
    int number = 0;     // bInterfaceNumber
    int alternate = 0;  // bAlternateSetting
    std::vector<EndpointDesc> endpoints;
};

struct InterfaceDesc {
    int number = 0;  // the number its first alternate setting carries
    std::vector<AltSettingDesc> altSettings;
};

struct ConfigDesc {
    int value = 0;  // bConfigurationValue
    std::vector<InterfaceDesc> interfaces;
};

struct DeviceDesc {
    UsbDeviceId id;
    std::vector<ConfigDesc> configs;  // in descriptor index order
};

// The configuration with the given value, or
// "device <dev>: configuration id N not found ... Available config ids: [..]".
Result<const ConfigDesc*> findConfig(const DeviceDesc& dev, int value);

// Interface `number` in alternate setting `alt` of `config`, or
// "descriptor of interface (N, A) in <config>: ...".
Result<const AltSettingDesc*> findAltSetting(const DeviceDesc& dev, const ConfigDesc& config, int number, int alt);

// The endpoint with `address` in `setting`, or
// "<interface> does not have endpoint with address 0x..  Available endpoints: [..]".
Result<EndpointDesc> findEndpoint(const DeviceDesc& dev, int config, const AltSettingDesc& setting,
                                  uint8_t address);

}  // namespace relaisd
