// /dev/gpiochipN: chip and line info, line requests (GPIOHANDLE v1 uAPI)
// and line values; every drive of a line lands in the trace.
#include <errno.h>
#include <linux/gpio.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "devices.h"
#include "gpio_lines.h"
#include "gpio_protocol.h"
#include "ioctl_data.h"
#include "runtime.h"

namespace emuboard {

namespace fs = std::filesystem;

namespace {

// One granted line request: the chip's index in board.chips and the requested offsets in request
// order; gpiohandle_data values are matched to these offsets by position.
struct LineHandle {
    size_t chip = 0;
    std::vector<uint32_t> offsets;
};

// Keyed by the token that lineHandle hands back in the request's fd field; an entry goes away only
// when releaseClosedHandles finds its bound file disconnected.
std::map<int, LineHandle> handles;                     // by token
// Each key holds a reference taken at bind time, so the client pointer stays valid for the
// connection check in releaseClosedHandles, which drops it.
std::map<UMockdevIoctlClient*, int> boundClients;      // handle file -> token
// Tokens only ever increase, so each request gets a distinct value; the first is
// EMUBOARD_GPIO_TOKEN_BASE, the next that plus one.
int nextToken = EMUBOARD_GPIO_TOKEN_BASE;

// An error of 0 completes the ioctl with 0; any other value completes it with -1 and that errno.
void complete(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, error ? -1 : 0, error); }

// snprintf cuts the text to size-1 bytes and ends it with NUL, so long names fit the fixed kernel
// fields.
void copyText(char* to, size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

// Fills the caller's gpiochip_info through the resolved copy of its argument; the line count is
// the number of modelled lines.
void chipInfo(UMockdevIoctlClient* client, GpioChip& chip) {
    Resolved arg = resolveArg(client, sizeof(gpiochip_info));
    if (!arg.data) return complete(client, EFAULT);
    auto* info = reinterpret_cast<gpiochip_info*>(arg.data->data);
    copyText(info->name, sizeof info->name, chip.spec.name);
    copyText(info->label, sizeof info->label, chip.spec.label);
    info->lines = static_cast<uint32_t>(chip.lines.size());
    complete(client, 0);
}

void lineInfo(UMockdevIoctlClient* client, GpioChip& chip) {
    Resolved arg = resolveArg(client, sizeof(gpioline_info));
    if (!arg.data) return complete(client, EFAULT);
    auto* info = reinterpret_cast<gpioline_info*>(arg.data->data);
    // line_offset is read from the caller's own struct, so the resolved memory serves as both
    // input and output.
    if (info->line_offset >= chip.lines.size()) return complete(client, EINVAL);
    const GpioLine& line = chip.lines[info->line_offset];
    // A requested line reports GPIOLINE_FLAG_KERNEL, meaning it is in use; a free line reports an
    // empty consumer even if it was held before.
    info->flags = (line.requested ? GPIOLINE_FLAG_KERNEL : 0) | (line.output ? GPIOLINE_FLAG_IS_OUT : 0);
    copyText(info->name, sizeof info->name, line.name);
    copyText(info->consumer, sizeof info->consumer, line.requested ? line.consumer : "");
    complete(client, 0);
}

// A write that touches a line with the "eio" fault fails as a whole, and is
// traced as refused.
bool refusesWrite(GpioChip& chip, const uint32_t* offsets, size_t count) {
    // Stops at the first failing line, so only that line is traced. Offsets must already be valid
    // indices; both callers check them first.
    for (size_t i = 0; i < count; ++i) {
        if (!chip.lines[offsets[i]].failsWrites) continue;
        traceEvent("gpio_refused", boost::json::object{{"chip", chip.spec.name},
                                                       {"line", offsets[i]},
                                                       {"number", chip.spec.base + static_cast<int>(offsets[i])},
                                                       {"result", "EIO"}});
        return true;
    }
    return false;
}

// Every offset and busy state is checked before anything is changed, so a refused request leaves
// all lines as they were.
void lineHandle(UMockdevIoctlClient* client, size_t chipIndex) {
    GpioChip& chip = board.chips[chipIndex];
    Resolved arg = resolveArg(client, sizeof(gpiohandle_request));
    if (!arg.data) return complete(client, EFAULT);
    auto* request = reinterpret_cast<gpiohandle_request*>(arg.data->data);
    // A count above GPIOHANDLES_MAX would index past the fixed lineoffsets array.
    if (request->lines == 0 || request->lines > GPIOHANDLES_MAX) return complete(client, EINVAL);
    for (uint32_t i = 0; i < request->lines; ++i) {
        if (request->lineoffsets[i] >= chip.lines.size()) return complete(client, EINVAL);
        if (chip.lines[request->lineoffsets[i]].requested) return complete(client, EBUSY);
    }
    LineHandle handle{chipIndex, {}};
    bool output = request->flags & GPIOHANDLE_REQUEST_OUTPUT;
    // The "eio" check runs before any line is marked, so an EIO result leaves the lines free.
    // Input requests skip it.
    if (output && refusesWrite(chip, request->lineoffsets, request->lines)) return complete(client, EIO);
    // Forces a terminator so the label reads as a C string even when the caller filled every byte.
    request->consumer_label[sizeof request->consumer_label - 1] = 0;
    for (uint32_t i = 0; i < request->lines; ++i) {
        uint32_t offset = request->lineoffsets[i];
        handle.offsets.push_back(offset);
        GpioLine& line = chip.lines[offset];
        line.requested = true;
        line.consumer = request->consumer_label;
        line.output = output;
        // Outputs take default_values at request time, and each one is traced and written to
        // state. Inputs keep whatever level they had.
        if (output) driveLine(chip, offset, request->default_values[i] ? 1 : 0, "chardev");
    }
    // The token is not a real descriptor: the shim binds a second open of the chip node to it
    // through EMUBOARD_GPIO_BIND_HANDLE.
    int token = nextToken++;
    handles[token] = handle;
    request->fd = token;
    complete(client, 0);
}

// Only a file bound to a token gets this far; anything else is ENOTTY. The token is known to exist
// because bind checks it and the release sweep removes both entries together.
void setValues(UMockdevIoctlClient* client) {
    auto bound = boundClients.find(client);
    if (bound == boundClients.end()) return complete(client, ENOTTY);
    LineHandle& handle = handles[bound->second];
    GpioChip& chip = board.chips[handle.chip];
    Resolved arg = resolveArg(client, sizeof(gpiohandle_data));
    if (!arg.data) return complete(client, EFAULT);
    auto* data = reinterpret_cast<gpiohandle_data*>(arg.data->data);
    // If any line faults, the whole write is refused before any line is driven.
    if (refusesWrite(chip, handle.offsets.data(), handle.offsets.size())) return complete(client, EIO);
    for (size_t i = 0; i < handle.offsets.size(); ++i) {
        // The loop ends on the first input line; lines earlier in the handle have already been
        // driven by then.
        if (!chip.lines[handle.offsets[i]].output) return complete(client, EPERM);
        driveLine(chip, handle.offsets[i], data->values[i] ? 1 : 0, "chardev");
    }
    complete(client, 0);
}

// Any level above 0 reads as 1; input and output lines are read alike.
void getValues(UMockdevIoctlClient* client) {
    auto bound = boundClients.find(client);
    if (bound == boundClients.end()) return complete(client, ENOTTY);
    LineHandle& handle = handles[bound->second];
    GpioChip& chip = board.chips[handle.chip];
    Resolved arg = resolveArg(client, sizeof(gpiohandle_data));
    if (!arg.data) return complete(client, EFAULT);
    auto* data = reinterpret_cast<gpiohandle_data*>(arg.data->data);
    for (size_t i = 0; i < handle.offsets.size(); ++i)
        data->values[i] = chip.lines[handle.offsets[i]].level > 0 ? 1 : 0;
    complete(client, 0);
}

// A closed line-handle file frees its lines; they keep their level. umockdev
// notices the close only lazily, so every request sweeps first.
void releaseClosedHandles() {
    for (auto it = boundClients.begin(); it != boundClients.end();) {
        if (umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        // The lines are freed, the token is erased and the bind-time reference is dropped, all
        // before the map entry itself goes.
        LineHandle& handle = handles[it->second];
        for (uint32_t offset : handle.offsets) board.chips[handle.chip].lines[offset].requested = false;
        handles.erase(it->second);
        g_object_unref(it->first);
        it = boundClients.erase(it);
    }
}

// user carries the chip index given at attach time. boardMutex is held for the whole request, and
// the sweep runs before dispatch so lines freed by a closed file can be requested in this same
// call.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    std::lock_guard lock(boardMutex);
    size_t chipIndex = reinterpret_cast<size_t>(user);
    GpioChip& chip = board.chips[chipIndex];
    gulong request = umockdev_ioctl_client_get_request(client);
    releaseClosedHandles();
    switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: chipInfo(client, chip); break;
        case GPIO_GET_LINEINFO_IOCTL: lineInfo(client, chip); break;
        case GPIO_GET_LINEHANDLE_IOCTL: lineHandle(client, chipIndex); break;
        case GPIOHANDLE_SET_LINE_VALUES_IOCTL: setValues(client); break;
        case GPIOHANDLE_GET_LINE_VALUES_IOCTL: getValues(client); break;
        case EMUBOARD_GPIO_BIND_HANDLE: {
            // The token arrives as the ioctl argument word itself, not as a pointer to it, so the
            // argument data is read directly as a gulong.
            int token = static_cast<int>(*reinterpret_cast<gulong*>(umockdev_ioctl_client_get_arg(client)->data));
            auto it = handles.find(token);
            // A token issued by another chip is refused, so value ioctls on a node always address
            // that node's own chip.
            if (it == handles.end() || it->second.chip != chipIndex) return complete(client, EINVAL), TRUE;
            boundClients[static_cast<UMockdevIoctlClient*>(g_object_ref(client))] = token;
            complete(client, 0);
            break;
        }
        default: complete(client, ENOTTY); break;
    }
    return TRUE;
}

// Throws when the file cannot be opened, which stops the testbed setup.
void writeText(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

}  // namespace

// For each chip this attaches an ioctl handler at /dev/NAME and adds a device record with major
// 254 and the chip index as minor. It then adjusts the sysfs links. Example: index 1 named
// gpiochip1 gives /devices/platform/emuboard-gpio1/gpiochip1 and dev 254:1.
void addGpioChardevs(UMockdevTestbed* testbed) {
    gchar* sysDir = umockdev_testbed_get_sys_dir(testbed);
    fs::path sys = sysDir;
    g_free(sysDir);
    for (size_t i = 0; i < board.chips.size(); ++i) {
        GpioChip& chip = board.chips[i];
        std::string node = "/dev/" + chip.spec.name;
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), reinterpret_cast<gpointer>(i));
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error))
            throw std::runtime_error("cannot attach " + node + ": " + (error ? error->message : "?"));
        g_object_unref(handler);
        std::string minor = std::to_string(chip.index);
        std::string devicePath = "/devices/platform/emuboard-gpio" + minor + "/" + chip.spec.name;
        // The escaped \n ends the dev attribute value with a newline, as the kernel's attribute
        // file does.
        std::string text = "P: " + devicePath + "\nN: " + chip.spec.name + "\nE: SUBSYSTEM=gpio\nE: DEVNAME=" + node +
                           "\nE: MAJOR=254\nE: MINOR=" + minor + "\nA: dev=254:" + minor + "\\n\n";
        if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error))
            throw std::runtime_error("cannot add " + node + ": " + (error ? error->message : "?"));
        // libgpiod checks /sys/bus/gpio/devices/<name>/dev against the node.
        fs::path busLink = sys / "bus/gpio/devices" / chip.spec.name;
        fs::create_directories(busLink.parent_path());
        std::error_code ec;
        // substr(8) drops the leading "/devices", so the link points from sys/bus/gpio/devices to
        // ../../../devices/platform/…. An existing entry is kept, and link errors are ignored.
        if (!fs::exists(busLink, ec)) fs::create_directory_symlink("../../../devices" + devicePath.substr(8), busLink, ec);
        // The class/gpio link umockdev made would clash with the legacy entries.
        fs::path classLink = sys / "class/gpio" / chip.spec.name;
        // Only a symlink is removed; a real directory at that path is left alone.
        if (fs::is_symlink(classLink, ec)) fs::remove(classLink, ec);
    }
}

// Runs for both GPIO interfaces. Each chip gets base, label and ngpio files under its platform
// directory and a class link named after its base; for example, base 512 gives gpiochip512. A link
// that already exists throws.
void addGpioSysfsClass(UMockdevTestbed* testbed) {
    gchar* sysDir = umockdev_testbed_get_sys_dir(testbed);
    fs::path sys = sysDir;
    g_free(sysDir);
    fs::create_directories(sys / "class/gpio");
    for (auto& chip : board.chips) {
        std::string entry = "gpiochip" + std::to_string(chip.spec.base);
        fs::path dir = sys / "devices/platform" / ("emuboard-gpio" + std::to_string(chip.index)) / "gpio" / entry;
        fs::create_directories(dir);
        writeText(dir / "base", std::to_string(chip.spec.base) + "\n");
        writeText(dir / "label", chip.spec.label + "\n");
        writeText(dir / "ngpio", std::to_string(chip.lines.size()) + "\n");
        std::error_code ec;
        fs::create_directory_symlink("../../devices/platform/emuboard-gpio" + std::to_string(chip.index) + "/gpio/" + entry,
                                     sys / "class/gpio" / entry, ec);
        if (ec) throw std::runtime_error("cannot link /sys/class/gpio/" + entry + ": " + ec.message());
    }
}

}  // namespace emuboard
