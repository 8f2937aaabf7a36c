/*
 * Carries out the libusb part of reaching the card. It creates a context, scans the device list
 * while copying each device's descriptors into a DeviceDesc, and opens the first device with the
 * card's vendor and product pair. It then selects the configuration and claims one interface. Each
 * step returns an owning object or a Result error, and the caller runs them in that order, passing
 * the handle and the copied descriptors along. Descriptor data is copied out of libusb's
 * structures right after reading, so the later checks hold no libusb descriptor memory.
 */
#include "usb/card_session.h"

#include <optional>
#include <vector>

#include "usb/usb_error_text.h"

namespace relaisd {
namespace {

// Copies configuration, then interfaces, then alternate settings, then endpoints. The interface
// number comes from its first alternate setting; an interface with none falls back to its position
// i.
ConfigDesc copyConfig(const libusb_config_descriptor& cfg) {
    ConfigDesc c;
    c.value = cfg.bConfigurationValue;
    for (int i = 0; i < cfg.bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg.interface[i];
        InterfaceDesc intf;
        intf.number = itf.num_altsetting > 0 ? itf.altsetting[0].bInterfaceNumber : i;
        for (int j = 0; j < itf.num_altsetting; ++j) {
            const libusb_interface_descriptor& alt = itf.altsetting[j];
            AltSettingDesc a;
            a.number = alt.bInterfaceNumber;
            a.alternate = alt.bAlternateSetting;
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                // Only bits 0..1 of bmAttributes, the transfer type, are kept: e.g. 0x02 is bulk
                // and 0x03 is interrupt.
                a.endpoints.push_back({ep.bEndpointAddress, static_cast<uint8_t>(ep.bmAttributes & 0x03)});
            }
            intf.altSettings.push_back(std::move(a));
        }
        c.interfaces.push_back(std::move(intf));
    }
    return c;
}

// Reads what the later steps check; 0 or the libusb code of the first
// descriptor that cannot be read.
int readDevice(libusb_device* device, libusb_device_descriptor& dd, DeviceDesc& out) {
    if (int r = libusb_get_device_descriptor(device, &dd); r < 0) return r;
    uint8_t ports[8];
    (void)libusb_get_port_numbers(device, ports, sizeof ports);
    out.id = {dd.idVendor, dd.idProduct, libusb_get_bus_number(device), libusb_get_device_address(device)};
    (void)libusb_get_device_speed(device);
    // Every configuration is read; one descriptor that cannot be read ends the read with its code,
    // and the caller then skips the device.
    for (uint8_t index = 0; index < dd.bNumConfigurations; ++index) {
        libusb_config_descriptor* cfg = nullptr;
        if (int r = libusb_get_config_descriptor(device, index, &cfg); r < 0) return r;
        out.configs.push_back(copyConfig(*cfg));
        // The copy is made before the free, so nothing in out refers to libusb's memory.
        libusb_free_config_descriptor(cfg);
    }
    return 0;
}

// Drops the references the device list handed over, last device first.
struct DeviceRefs {
    std::vector<libusb_device*> devices;
    ~DeviceRefs() {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) libusb_unref_device(*it);
    }
};

}  // namespace

Result<UsbContext> createUsbContext() {
    libusb_context* ctx = nullptr;
    if (int r = libusb_init(&ctx); r < 0) {
        return wrapError("USB-Fehler beim Initialisieren von libusb: ", libusbError(r));
    }
    return UsbContext(ctx);
}

Result<OpenedCard> findAndOpenCard(libusb_context* ctx) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    // A negative count is a libusb error code.
    if (count < 0) return libusbError(static_cast<int>(count));
    // The references are copied into refs before the list is freed without unreferencing. Each
    // device therefore stays valid for the loop and is released when refs goes out of scope on any
    // return.
    DeviceRefs refs{std::vector<libusb_device*>(list, list + count)};
    libusb_free_device_list(list, 0);  // the references stay with `refs`

    OpenedCard card;
    std::optional<int> lastError;  // a later failure replaces an earlier one
    for (libusb_device* device : refs.devices) {
        libusb_device_descriptor dd{};
        DeviceDesc desc;
        if (int r = readDevice(device, dd, desc); r < 0) {
            lastError = r;
            continue;
        }
        // Devices are still read after the card is open, so a later read failure can set
        // lastError, which the return below then ignores. A matching device that fails to open
        // does not end the scan; the next matching device is tried.
        if (card.handle || dd.idVendor != kCardVendorId || dd.idProduct != kCardProductId) continue;
        libusb_device_handle* handle = nullptr;
        if (int r = libusb_open(device, &handle); r < 0) {
            lastError = r;
            continue;
        }
        card.handle.reset(handle);
        card.desc = std::move(desc);
    }
    if (card.handle) return card;  // failures at other devices do not matter then
    if (lastError) return libusbError(*lastError);
    // No card and no failure: handle stays empty, which the caller reports as the card not being
    // found.
    return card;
}

Result<const ConfigDesc*> selectConfiguration(libusb_device_handle* handle, const DeviceDesc& dev, int value) {
    Result<const ConfigDesc*> config = findConfig(dev, value);
    if (!config) return config.error();
    for (const InterfaceDesc& intf : (*config)->interfaces) {
        // Each interface is detached. NOT_FOUND (no driver attached) and NOT_SUPPORTED are
        // accepted; any other code stops before the configuration is touched.
        int r = libusb_detach_kernel_driver(handle, intf.number);
        if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NOT_SUPPORTED) {
            return makeError("Can't detach kernel driver of the device " + deviceText(dev.id) + " and interface " +
                             std::to_string(intf.number) + ": " + libusbErrorText(r));
        }
    }
    int active = 0;
    if (int r = libusb_get_configuration(handle, &active); r < 0) {
        return makeError("failed to query active config of the device " + deviceText(dev.id) + ": " +
                         libusbErrorText(r));
    }
    // libusb_set_configuration is called only when the value differs, so an already active
    // configuration is not set again.
    if (active != value) {
        if (int r = libusb_set_configuration(handle, value); r < 0) {
            return makeError("failed to set active config " + std::to_string(value) + " for the device " +
                             deviceText(dev.id) + ": " + libusbErrorText(r));
        }
    }
    // The pointer refers into dev, so dev must outlive its use.
    return config;
}

Result<InterfaceInUse> claimInterface(libusb_device_handle* handle, const DeviceDesc& dev, const ConfigDesc& config,
                                      int number, int alt) {
    Result<const AltSettingDesc*> setting = findAltSetting(dev, config, number, alt);
    if (!setting) return setting.error();
    // The alternate setting is looked up before claiming, so a wrong number or alt never claims
    // anything.
    if (int r = libusb_claim_interface(handle, number); r < 0) {
        return makeError("failed to claim interface " + std::to_string(number) + " on " +
                         configText(dev.id, config.value) + ": " + libusbErrorText(r));
    }
    // From here on the claim belongs to in and is released when in is destroyed.
    InterfaceInUse in{ClaimedInterface(handle, InterfaceReleaser{number}), *setting};
    // Only a card whose first interface offers several settings is told which one.
    if (!config.interfaces.empty() && config.interfaces.front().altSettings.size() > 1) {
        if (int r = libusb_set_interface_alt_setting(handle, number, alt); r < 0) {
            return makeError("failed to set alternate config " + std::to_string(alt) + " on interface " +
                             std::to_string(number) + " of " + configText(dev.id, config.value) + ": " +
                             libusbErrorText(r));  // `in` releases the interface on the way out
        }
    }
    return in;
}

}  // namespace relaisd
