/*
 * Runs one complete card update from scratch. It creates a context, finds and opens the card,
 * selects configuration 1, claims interface 0 in setting 0 and looks up OUT endpoint 0x02, then
 * sends the relay bitmask as the packet sequence. Each failing step returns at once with its error
 * wrapped in a prefix naming the step, and the owning objects close whatever was opened. Progress
 * lines are printed with printOut along the way.
 */
#include "usb/relay_card.h"

#include "core/config.h"
#include "core/log.h"
#include "usb/card_packets.h"
#include "usb/card_session.h"
#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

constexpr int kConfiguration = 1;
constexpr int kInterface = 0;
constexpr int kAltSetting = 0;
constexpr uint8_t kOutEndpoint = 0x02;

}  // namespace

Status updateUsbRelaysStrict() {
    printOut("\n--- [USB ABACOM SCHALTVORGANG] ---\n");

    // Declared in opening order, so every way out closes in reverse:
    // interface, handle, context.
    Result<UsbContext> ctx = createUsbContext();
    if (!ctx) return ctx.error();

    Result<OpenedCard> card = findAndOpenCard(ctx->get());
    if (!card) return wrapError("USB-Fehler beim Öffnen des Geräts: ", card.error());
    // An empty handle without an error means no device with the card's ids was found.
    if (!card->handle) return makeError("Abacom-Karte wurde am USB-Port nicht gefunden");
    libusb_device_handle* handle = card->handle.get();
    const DeviceDesc& dev = card->desc;

    (void)libusb_set_auto_detach_kernel_driver(handle, 1);

    Result<const ConfigDesc*> cardConfig = selectConfiguration(handle, dev, kConfiguration);
    if (!cardConfig) return wrapError("Konfigurationsfehler: ", cardConfig.error());

    Result<InterfaceInUse> intf = claimInterface(handle, dev, **cardConfig, kInterface, kAltSetting);
    if (!intf) return wrapError("Interface-Fehler: ", intf.error());

    Result<EndpointDesc> endpoint = findEndpoint(dev, kConfiguration, *intf->setting, kOutEndpoint);
    if (!endpoint) return wrapError("Endpunkt-Fehler: ", endpoint.error());

    // Only relays 2 to 9 that are on set bits: e.g. IDs 2 and 4 on give 00000101.
    const uint8_t bitmask = relayBitmask(config.Relais);
    printOut("[⚙️] Sende Bitmaske an Schieberegister: " + bitmaskText(bitmask) + "\n");
    Status sent = sendDataBytes(dataByteSequence(bitmask), endpointWriter(handle, *endpoint));
    if (sent) printOut("[✅] ERFOLG! Signal-Bytes an Schieberegister übergeben.\n");
    // The footer closes the block the bitmask line opened, also after a failed packet.
    printOut("--- [USB DEBUG ENDE] ---\n\n");
    if (!sent) return wrapError("Paketfehler beim Senden an die Abacom-Karte: ", sent.error());
    return {};
}

}  // namespace relaisd
