// The libusb steps of one card update, each owning what it opened: the
// context, the device handle and the claimed interface close themselves, and
// declared in that order they close in reverse on every way out.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>

#include "core/owned.h"
#include "core/result.h"
#include "usb/card_descriptor.h"

namespace relaisd {

inline constexpr uint16_t kCardVendorId = 0x1A86;
inline constexpr uint16_t kCardProductId = 0x5512;

using UsbContext = Owned<libusb_context, libusb_exit>;
using UsbHandle = Owned<libusb_device_handle, libusb_close>;

// Owns the claim of one interface (not the handle): "deleting" releases it.
struct InterfaceReleaser {
    int number = 0;
    void operator()(libusb_device_handle* handle) const noexcept { libusb_release_interface(handle, number); }
};
using ClaimedInterface = std::unique_ptr<libusb_device_handle, InterfaceReleaser>;

// A fresh context of this update's own; no option is set.
Result<UsbContext> createUsbContext();

// The first card in libusb's device order, opened, with its descriptors.
// `handle` is empty when no card is attached and nothing went wrong; the
// error is the libusb error of the last device that could not be read or
// opened, when no card could be opened.
struct OpenedCard {
    UsbHandle handle;
    DeviceDesc desc;
};
Result<OpenedCard> findAndOpenCard(libusb_context* ctx);

// Kernel drivers off the interfaces of configuration `value`, then that
// configuration made active unless it already is. Gives its descriptor.
Result<const ConfigDesc*> selectConfiguration(libusb_device_handle* handle, const DeviceDesc& dev, int value);

// Interface `number` claimed in alternate setting `alt` of `config`.
struct InterfaceInUse {
    ClaimedInterface claim;
    const AltSettingDesc* setting = nullptr;
};
Result<InterfaceInUse> claimInterface(libusb_device_handle* handle, const DeviceDesc& dev, const ConfigDesc& config,
                                      int number, int alt);

}  // namespace relaisd
