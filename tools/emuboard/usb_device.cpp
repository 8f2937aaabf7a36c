// /dev/bus/usb/BBB/DDD of each relay card: the usbfs ioctls libusb sends,
// with a kernel driver that can be bound, and the card's fault modes.
#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "devices.h"
#include "ioctl_data.h"
#include "relay_card.h"
#include "runtime.h"

namespace emuboard {

namespace json = boost::json;

namespace {

// Reported by GETDRIVER while bound and named in usb_driver trace events.
constexpr const char* kernelDriverName = "ch341";
// Only bulk URBs on this endpoint become numbered packets to the card; bulk IN on inEndpoint waits
// until discarded.
constexpr uint8_t outEndpoint = 0x02;
constexpr uint8_t inEndpoint = 0x82;

// Device descriptor, then configuration 1: interface 0 (alt 0) with the bulk
// endpoints 0x02 OUT and 0x82 IN.
const uint8_t descriptors[] = {
    0x12, 0x01, 0x10, 0x01, 0xff, 0x00, 0x00, 0x08, 0x86, 0x1a, 0x12, 0x55, 0x04, 0x03, 0x00, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x30,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x01, 0x02, 0x00,
    0x07, 0x05, outEndpoint, 0x02, 0x20, 0x00, 0x00,
    0x07, 0x05, inEndpoint, 0x02, 0x20, 0x00, 0x00,
};

// The same card with a second alternate setting (1) of interface 0, for the
// fault "alt_setting_fails": only then is a setting selected at all.
const uint8_t descriptorsTwoSettings[] = {
    0x12, 0x01, 0x10, 0x01, 0xff, 0x00, 0x00, 0x08, 0x86, 0x1a, 0x12, 0x55, 0x04, 0x03, 0x00, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x37, 0x00, 0x01, 0x01, 0x00, 0x80, 0x30,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x01, 0x02, 0x00,
    0x07, 0x05, outEndpoint, 0x02, 0x20, 0x00, 0x00,
    0x07, 0x05, inEndpoint, 0x02, 0x20, 0x00, 0x00,
    0x09, 0x04, 0x00, 0x01, 0x02, 0xff, 0x01, 0x02, 0x00,
    0x07, 0x05, outEndpoint, 0x02, 0x20, 0x00, 0x00,
    0x07, 0x05, inEndpoint, 0x02, 0x20, 0x00, 0x00,
};

// A non-zero ERROR makes the client's ioctl return -1 with that errno; otherwise it returns
// RESULT.
void complete(UMockdevIoctlClient* client, int error, long result = 0) {
    umockdev_ioctl_client_complete(client, error ? -1 : result, error);
}

// The result is the errno text, or "ok" when ERROR is 0.
void traceInterface(RelayCard& card, const char* action, unsigned interface, int error) {
    traceEvent("usb_interface", json::object{{"card", card.index},
                                             {"action", action},
                                             {"interface", interface},
                                             {"result", error ? std::strerror(error) : "ok"}});
}

// Acts only on a real change, so a repeated detach or attach traces nothing and leaves the state
// file alone.
void setDriver(RelayCard& card, bool bound) {
    if (card.driverBound == bound) return;
    card.driverBound = bound;
    traceEvent("usb_driver", json::object{{"card", card.index}, {"driver", kernelDriverName},
                                          {"action", bound ? "attach" : "detach"}});
    writeState();
}

// Queues a submitted URB with a reference on its data and on the client, and settles its outcome
// at once. Bulk OUT becomes a numbered packet that a fault can hold, stall or lose; bulk IN and
// control URBs wait for discard or reaping; other types fail with ENOENT. The submit succeeds
// unless the card is lost, and results return through reapUrb.
void submitUrb(UMockdevIoctlClient* client, RelayCard& card) {
    UMockdevIoctlData* urbData =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) return complete(client, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The buffer is resolved only for a non-zero length; otherwise bytes is null and length 0.
    Resolved buffer(urb->buffer_length > 0
                        ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                      static_cast<gsize>(urb->buffer_length), nullptr)
                        : nullptr);
    const uint8_t* bytes = buffer.data ? buffer.data->data : nullptr;
    size_t length = buffer.data ? static_cast<size_t>(urb->buffer_length) : 0;

    PendingUrb pending;
    pending.urb = urbData;
    // The client reference is dropped when the URB is reaped, swept by dropClosedClients, or
    // cleared by releaseRelayCards.
    pending.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));

    if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == outEndpoint) {
        // Packets count from 1 per card across all clients and runs, so AT refers to that count;
        // in the probe's first run, packet 28 is its last.
        pending.packet = ++card.packets;
        std::string status = "ok";
        // gone sticks: from packet AT on, every packet and every later ioctl except discard fails
        // with ENODEV. hang holds each packet from AT on, while stall fails only packet AT itself.
        if (card.spec.fault == "gone" && pending.packet >= card.spec.at) card.gone = true;
        if (card.gone) {
            status = "gone";
        } else if (card.spec.fault == "hang" && pending.packet >= card.spec.at) {
            // A held packet stays queued with done false, so reaping skips it until the client
            // discards it.
            status = "held";
        } else if (card.spec.fault == "stall" && pending.packet == card.spec.at) {
            status = "stall";
            pending.done = true;
            // The URB later reaps with status -EPIPE, a stalled endpoint.
            pending.status = -EPIPE;
        } else {
            pending.done = true;
            pending.actualLength = static_cast<int>(length);
        }
        traceEvent("usb_packet", json::object{{"card", card.index},
                                              {"packet", pending.packet},
                                              {"endpoint", outEndpoint},
                                              {"bytes", bytes ? hexBytes(bytes, length) : ""},
                                              {"status", status}});
        // Only completed packets reach the card's pins; held, stalled and lost ones change
        // nothing.
        if (status == "ok") applyBridgePacket(card, bytes, length);
        writeState();
        // A lost card drops both references taken above and fails the submit with ENODEV instead
        // of queuing.
        if (card.gone) {
            g_object_unref(urbData);
            g_object_unref(pending.client);
            return complete(client, ENODEV);
        }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == inEndpoint) {
        // The bridge has nothing to report: an IN transfer waits until cancelled.
    } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        pending.done = true;
        pending.status = -EPIPE;  // no vendor requests are modelled
    } else {
        g_object_unref(urbData);
        g_object_unref(pending.client);
        return complete(client, ENOENT);
    }
    // URBs stay in submission order; reapUrb hands back the first finished one of the asking
    // client.
    card.urbs.push_back(pending);
    complete(client, 0);
}

// Hands back this client's oldest finished URB: writes status and actual length into the client's
// usbdevfs_urb and stores the URB's address into the pointer slot the argument names. It then
// drops the board's references. With none finished for this client it fails with EAGAIN.
void reapUrb(UMockdevIoctlClient* client, RelayCard& card) {
    for (auto it = card.urbs.begin(); it != card.urbs.end(); ++it) {
        if (it->client != client || !it->done) continue;
        PendingUrb done = *it;
        card.urbs.erase(it);
        g_object_unref(done.client);
        usbdevfs_urb copy;
        // The URB is copied out, patched and written back whole through umockdev_ioctl_data_update
        // so umockdev carries the change to the client.
        std::memcpy(&copy, done.urb->data, sizeof copy);
        copy.status = done.status;
        copy.actual_length = done.actualLength;
        umockdev_ioctl_data_update(done.urb, 0, reinterpret_cast<guint8*>(&copy), sizeof copy);
        Resolved slot = resolveArg(client, sizeof(void*));
        if (!slot.data) {
            g_object_unref(done.urb);
            return complete(client, EFAULT);
        }
        // The stored address tells the client which of its URBs finished.
        umockdev_ioctl_data_set_ptr(slot.data, 0, done.urb);
        g_object_unref(done.urb);
        return complete(client, 0);
    }
    complete(client, card.gone ? ENODEV : EAGAIN);
}

// Cancels one unfinished URB of this client, matched by the user-space address given as argument.
// It becomes finished with -ENOENT and is reaped later like any other; an unknown or already
// finished URB fails with EINVAL.
void discardUrb(UMockdevIoctlClient* client, RelayCard& card) {
    gulong address = *reinterpret_cast<gulong*>(umockdev_ioctl_client_get_arg(client)->data);
    for (auto& pending : card.urbs) {
        if (pending.client != client || pending.done || pending.urb->client_addr != address) continue;
        pending.done = true;
        pending.status = -ENOENT;
        // packet is non-zero only for bulk OUT URBs, so cancelling an IN or control URB is not
        // traced.
        if (pending.packet)
            traceEvent("usb_discard", json::object{{"card", card.index}, {"packet", pending.packet}});
        return complete(client, 0);
    }
    complete(client, EINVAL);
}

// The claimant keeps a reference so dropClosedClients can see whether it disconnected; a repeated
// claim moves the claim and the reference to the new client.
void claimInterface(RelayCard& card, UMockdevIoctlClient* client) {
    if (card.claimant) g_object_unref(card.claimant);
    card.claimant = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    card.claimed = true;
}

// Unrefs only when a claimant is held, so it also runs on an unclaimed card.
void releaseInterface(RelayCard& card) {
    if (card.claimant) g_object_unref(card.claimant);
    card.claimant = nullptr;
    card.claimed = false;
}

// A closed usbfs file drops its URBs and its claim. umockdev notices the
// close only lazily, so every request sweeps first.
void dropClosedClients(RelayCard& card) {
    // Each URB whose client has disconnected is erased together with its two references.
    for (auto it = card.urbs.begin(); it != card.urbs.end();) {
        if (umockdev_ioctl_client_get_connected(it->client)) {
            ++it;
            continue;
        }
        g_object_unref(it->urb);
        g_object_unref(it->client);
        it = card.urbs.erase(it);
    }
    // A disconnected claimant releases interface 0, traced like an explicit release; the kernel
    // driver is not rebound here.
    if (card.claimant && !umockdev_ioctl_client_get_connected(card.claimant)) {
        releaseInterface(card);
        traceInterface(card, "release", 0, 0);
    }
}

// Handles every usbfs ioctl on a card's node under boardMutex; USER is the card's index into
// board.cards. Closed clients are swept first, then a lost card answers everything but DISCARDURB
// with ENODEV. Each branch completes the client once and returns TRUE, so umockdev counts the
// request as handled.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    std::lock_guard lock(boardMutex);
    RelayCard& card = board.cards[reinterpret_cast<size_t>(user)];
    gulong request = umockdev_ioctl_client_get_request(client);
    dropClosedClients(card);
    if (card.gone && request != USBDEVFS_DISCARDURB) {
        complete(client, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Resolved caps = resolveArg(client, sizeof(uint32_t));
            if (!caps.data) return complete(client, EFAULT), TRUE;
            *caps.as<uint32_t>() = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            complete(client, 0);
            break;
        }
        case USBDEVFS_GETDRIVER: {
            Resolved arg = resolveArg(client, sizeof(usbdevfs_getdriver));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            auto* query = arg.as<usbdevfs_getdriver>();
            // Interface 0 reports the kernel driver while bound and usbfs while claimed;
            // otherwise, and for any other interface, ENODATA.
            if (query->interface == 0 && card.driverBound) {
                std::snprintf(query->driver, sizeof query->driver, "%s", kernelDriverName);
                complete(client, 0);
            } else if (query->interface == 0 && card.claimed) {
                std::snprintf(query->driver, sizeof query->driver, "usbfs");
                complete(client, 0);
            } else {
                complete(client, ENODATA);
            }
            break;
        }
        case USBDEVFS_IOCTL: {
            Resolved arg = resolveArg(client, sizeof(usbdevfs_ioctl));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            auto* command = arg.as<usbdevfs_ioctl>();
            // Only interface 0 exists; the wrapped DISCONNECT detaches the kernel driver, CONNECT
            // may rebind it, and any other wrapped code gets ENOTTY.
            if (command->ifno != 0) return complete(client, EINVAL), TRUE;
            if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                // Nothing bound gives ENODATA; detach_fails keeps the driver bound and answers
                // EPERM.
                if (!card.driverBound) return complete(client, ENODATA), TRUE;
                if (card.spec.fault == "detach_fails") return complete(client, EPERM), TRUE;
                setDriver(card, false);
                complete(client, 0);
            } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                // The kernel binds its driver again unless the interface is claimed.
                if (card.spec.fault == "kernel_driver" && !card.claimed) setDriver(card, true);
                complete(client, 0);
            } else {
                complete(client, ENOTTY);
            }
            break;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            Resolved arg = resolveArg(client, sizeof(usbdevfs_disconnect_claim));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            auto* claim = arg.as<usbdevfs_disconnect_claim>();
            int error = 0;
            // With a driver bound, IF_DRIVER detaches only a driver of the given name and
            // EXCEPT_DRIVER only a differently named one; a mismatch is EBUSY and leaves it bound.
            // For example, EXCEPT_DRIVER with "usbfs" differs from ch341, so the driver is
            // detached and the claim succeeds. With nothing bound, the flags are ignored.
            if (claim->interface != 0) {
                error = ENOENT;
            } else if (card.spec.fault == "claim_fails") {
                error = EBUSY;
            } else if (card.driverBound) {
                // Bounded by the field's size, so an unterminated name still compares within it.
                bool named = std::strncmp(claim->driver, kernelDriverName, sizeof claim->driver) == 0;
                if ((claim->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) error = EBUSY;
                if ((claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named) error = EBUSY;
                if (!error) setDriver(card, false);
            }
            if (!error) claimInterface(card, client);
            traceInterface(card, "claim", claim->interface, error);
            complete(client, error);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE: {
            Resolved arg = resolveArg(client, sizeof(unsigned int));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            unsigned interface = *arg.as<unsigned int>();
            // A plain claim never detaches: a bound driver or the claim_fails fault gives EBUSY,
            // and any interface but 0 gives ENOENT.
            int error = interface != 0 ? ENOENT : card.driverBound || card.spec.fault == "claim_fails" ? EBUSY : 0;
            if (!error) claimInterface(card, client);
            traceInterface(card, "claim", interface, error);
            complete(client, error);
            break;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            Resolved arg = resolveArg(client, sizeof(unsigned int));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            unsigned interface = *arg.as<unsigned int>();
            // Needs interface 0 and an active claim, from whichever client asks; otherwise EINVAL.
            int error = interface != 0 || !card.claimed ? EINVAL : 0;
            if (!error) releaseInterface(card);
            traceInterface(card, "release", interface, error);
            complete(client, error);
            break;
        }
        case USBDEVFS_SETCONFIGURATION: {
            Resolved arg = resolveArg(client, sizeof(unsigned int));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            int value = *arg.as<int>();
            // Values 1, 0 and -1 are accepted unless a driver is bound (EBUSY), others are EINVAL;
            // set_configuration_fails turns every outcome into EIO.
            int error = value == 1 || value == 0 || value == -1 ? (card.driverBound ? EBUSY : 0) : EINVAL;
            if (card.spec.fault == "set_configuration_fails") error = EIO;
            traceEvent("usb_configuration", json::object{{"card", card.index}, {"value", value},
                                                         {"result", error ? std::strerror(error) : "ok"}});
            complete(client, error);
            break;
        }
        case USBDEVFS_SETINTERFACE: {
            Resolved arg = resolveArg(client, sizeof(usbdevfs_setinterface));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            auto* set = arg.as<usbdevfs_setinterface>();
            // Settings 0 and 1 of interface 0 are accepted, though only the alt_setting_fails
            // descriptors list setting 1; that fault answers EIO to every request.
            int error = set->interface == 0 && set->altsetting <= 1 ? 0 : EINVAL;
            if (card.spec.fault == "alt_setting_fails") error = EIO;
            complete(client, error);
            break;
        }
        case USBDEVFS_CONNECTINFO: {
            Resolved arg = resolveArg(client, sizeof(usbdevfs_connectinfo));
            if (!arg.data) return complete(client, EFAULT), TRUE;
            // Device number comes from the board spec.
            arg.as<usbdevfs_connectinfo>()->devnum = static_cast<unsigned>(card.spec.deviceNumber);
            arg.as<usbdevfs_connectinfo>()->slow = 0;
            complete(client, 0);
            break;
        }
        // The speed is the ioctl's return value, not written to the argument.
        case USBDEVFS_GET_SPEED: complete(client, 0, 2 /* USB_SPEED_FULL */); break;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        // These succeed without touching any state, so queued URBs and the claim survive them.
        case USBDEVFS_RESET: complete(client, 0); break;
        case USBDEVFS_SUBMITURB: submitUrb(client, card); break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: reapUrb(client, card); break;
        case USBDEVFS_DISCARDURB: discardUrb(client, card); break;
        default: complete(client, ENOTTY); break;
    }
    return TRUE;
}

}  // namespace

namespace {

// What sysfs says the active configuration is: 1, none yet (so that the
// program sets it), or a value that cannot be read.
std::string activeConfiguration(const RelayCard& card) {
    // set_configuration_fails shows no active configuration, leading to a SETCONFIGURATION that
    // then fails with EIO.
    if (card.spec.fault == "set_configuration_fails") return "0";
    if (card.spec.fault == "config_unreadable") return "x";
    return "1";
}

}  // namespace

void addRelayCards(UMockdevTestbed* testbed) {
    for (size_t i = 0; i < board.cards.size(); ++i) {
        RelayCard& card = board.cards[i];
        // kernel_driver and detach_fails start with the driver bound; every other fault starts
        // unbound.
        card.driverBound = card.spec.fault == "kernel_driver" || card.spec.fault == "detach_fails";
        char bus[8], dev[8];
        // Padded to three digits, e.g. bus 1 device 5 gives node /dev/bus/usb/001/005.
        std::snprintf(bus, sizeof bus, "%03d", card.spec.busNumber);
        std::snprintf(dev, sizeof dev, "%03d", card.spec.deviceNumber);
        std::string node = std::string("/dev/bus/usb/") + bus + "/" + dev;
        if (card.spec.fault == "access_denied") {
            deniedNodes.push_back(node);
        } else {
            UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
            // The card's index travels as the signal's user pointer, and onIoctl casts it back.
            g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), reinterpret_cast<gpointer>(i));
            GError* error = nullptr;
            if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error))
                throw std::runtime_error("cannot attach " + node + ": " + (error ? error->message : "?"));
            g_object_unref(handler);
        }
        // For example, bus 1 device 5 gives minor (1 - 1) * 128 + 5 - 1 = 4.
        int minor = (card.spec.busNumber - 1) * 128 + card.spec.deviceNumber - 1;
        // The port is BUS-N with N the card's position from 1, so the first card on bus 1 is 1-1.
        std::string port = std::to_string(card.spec.busNumber) + "-" + std::to_string(i + 1);
        // Each escaped \n inside an attribute value ends it with a newline; alt_setting_fails
        // cards get the descriptors with the second alternate setting.
        std::string text = "P: /devices/platform/soc/usb" + std::to_string(card.spec.busNumber) + "/" + port +
                           "\nN: bus/usb/" + bus + "/" + dev +
                           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + bus +
                           "\nE: DEVNUM=" + dev + "\nE: DEVNAME=" + node + "\nE: PRODUCT=1a86/5512/304" +
                           "\nE: MAJOR=189\nE: MINOR=" + std::to_string(minor) +
                           "\nA: busnum=" + std::to_string(card.spec.busNumber) +
                           "\\n\nA: devnum=" + std::to_string(card.spec.deviceNumber) +
                           "\\n\nA: dev=189:" + std::to_string(minor) +
                           "\\n\nA: speed=12\\n\nA: idVendor=1a86\\n\nA: idProduct=5512\\n\nA: bcdDevice=0304\\n" +
                           "\nA: bConfigurationValue=" + activeConfiguration(card) +
                           "\\n\nA: bNumConfigurations=1\\n\nA: bNumInterfaces= 1\\n" + "\nH: descriptors=" +
                           (card.spec.fault == "alt_setting_fails"
                                ? hexBytes(descriptorsTwoSettings, sizeof descriptorsTwoSettings)
                                : hexBytes(descriptors, sizeof descriptors)) +
                           "\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error))
            throw std::runtime_error("cannot add " + node + ": " + (error ? error->message : "?"));
    }
}

// Drops every queued URB and claim with the references they hold, under boardMutex; no pending
// ioctl is completed and nothing is traced.
void releaseRelayCards() {
    std::lock_guard lock(boardMutex);
    for (auto& card : board.cards) {
        for (auto& pending : card.urbs) {
            g_object_unref(pending.urb);
            g_object_unref(pending.client);
        }
        card.urbs.clear();
        releaseInterface(card);
    }
}

}  // namespace emuboard
