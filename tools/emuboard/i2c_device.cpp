// /dev/i2c-N: answers I2C_FUNCS and I2C_RDWR from the converter models.
#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <cstddef>
#include <stdexcept>

#include "ads1115.h"
#include "devices.h"
#include "ioctl_data.h"
#include "runtime.h"

namespace emuboard {

namespace json = boost::json;

// Filled by addI2cBuses for buses whose fault is "access_denied"; main hands the list to the
// command in EMUBOARD_DENIED_NODES.
std::vector<std::string> deniedNodes;

namespace {

// The bus advertises plain I2C transfers and SMBus emulation.
constexpr unsigned long functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// Gives the trace "result" text; any errno not listed, EFAULT among them, becomes "error".
const char* errnoName(int e) {
    switch (e) {
        case 0: return "ok";
        case ENXIO: return "ENXIO";
        case EIO: return "EIO";
        case EINVAL: return "EINVAL";
        default: return "error";
    }
}

// One I2C_RDWR: every message in order; the first unanswered address ends it.
void transfer(UMockdevIoctlClient* client, I2cBus& bus) {
    // Three resolves follow one after another: the rdwr struct, then the msgs array through its
    // pointer field, then each message's buffer.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Resolved rdwr(umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr));
    if (!rdwr.data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* request = reinterpret_cast<i2c_rdwr_ioctl_data*>(rdwr.data->data);
    uint32_t count = request->nmsgs;
    // Zero messages, or more than I2C_RDWR_IOCTL_MAX_MSGS, are refused before any converter is
    // touched.
    if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    Resolved msgs(umockdev_ioctl_data_resolve(rdwr.data, offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg),
                                              nullptr));
    if (!msgs.data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }

    std::lock_guard lock(boardMutex);
    // One timestamp serves every message in the transfer, so the converter model sees them all at
    // the same instant.
    double t = elapsedSeconds();
    std::string written, read;
    // The trace records only the first message's address.
    int address = reinterpret_cast<i2c_msg*>(msgs.data->data)[0].addr;
    int error = 0;
    // With the "eio" fault the loop never runs, and the trace shows empty write and read with EIO.
    if (bus.spec.fault == "eio") error = EIO;
    for (uint32_t i = 0; i < count && error == 0; ++i) {
        i2c_msg& msg = reinterpret_cast<i2c_msg*>(msgs.data->data)[i];
        auto chip = bus.converters.find(msg.addr);
        // Messages before the unanswered one have already reached their converters by the time
        // ENXIO ends the transfer.
        if (chip == bus.converters.end()) {
            error = ENXIO;  // no acknowledge
            break;
        }
        // A zero-length message still needs an answering address, so it works as a probe.
        if (msg.len == 0) continue;
        Resolved buf(umockdev_ioctl_data_resolve(msgs.data, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), msg.len,
                                                 nullptr));
        if (!buf.data) {
            error = EFAULT;
            break;
        }
        if (msg.flags & I2C_M_RD) {
            ads1115Read(chip->second, buf.data->data, msg.len, t);
            read += hexBytes(buf.data->data, msg.len);
        } else {
            ads1115Write(chip->second, buf.data->data, msg.len, t);
            written += hexBytes(buf.data->data, msg.len);
        }
    }
    traceEvent("i2c", json::object{{"bus", bus.spec.number},
                                   {"address", address},
                                   {"messages", count},
                                   {"write", written},
                                   {"read", read},
                                   {"result", errnoName(error)}});
    if (error)
        umockdev_ioctl_client_complete(client, -1, error);
    else
        umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
}

// user holds the bus index given at attach time. Only transfer takes boardMutex.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    I2cBus& bus = board.buses[reinterpret_cast<size_t>(user)];
    switch (umockdev_ioctl_client_get_request(client)) {
        case I2C_FUNCS: {
            Resolved funcs(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned long),
                                                       nullptr));
            if (!funcs.data) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                break;
            }
            *reinterpret_cast<unsigned long*>(funcs.data->data) = functionality;
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        // These are accepted and change nothing, because I2C_RDWR takes the address from each
        // message.
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
        case I2C_TIMEOUT:
        case I2C_RETRIES: umockdev_ioctl_client_complete(client, 0, 0); break;
        case I2C_RDWR: transfer(client, bus); break;
        default: umockdev_ioctl_client_complete(client, -1, ENOTTY); break;
    }
    return TRUE;
}

}  // namespace

// An "access_denied" bus gets no ioctl handler, and its node goes on deniedNodes, though its
// device record is still added. The record uses major 89 and the bus number as minor; for example,
// bus 1 gives /dev/i2c-1 with dev 89:1.
void addI2cBuses(UMockdevTestbed* testbed) {
    for (size_t i = 0; i < board.buses.size(); ++i) {
        I2cBus& bus = board.buses[i];
        std::string n = std::to_string(bus.spec.number);
        std::string node = "/dev/i2c-" + n;
        if (bus.spec.fault != "access_denied") {
            UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
            g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), reinterpret_cast<gpointer>(i));
            GError* error = nullptr;
            if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error))
                throw std::runtime_error("cannot attach " + node + ": " + (error ? error->message : "?"));
            g_object_unref(handler);
        } else {
            deniedNodes.push_back(node);
        }
        std::string description = "P: /devices/platform/soc/i2c-" + n + "/i2c-dev/i2c-" + n + "\nN: i2c-" + n +
                                  "\nE: SUBSYSTEM=i2c-dev\nE: DEVNAME=" + node + "\nE: MAJOR=89\nE: MINOR=" + n +
                                  "\nA: dev=89:" + n + "\\n\nA: name=emuboard i2c-" + n + "\\n\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error))
            throw std::runtime_error("cannot add " + node + ": " + (error ? error->message : "?"));
    }
}

}  // namespace emuboard
