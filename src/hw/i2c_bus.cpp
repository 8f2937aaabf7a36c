/*
 * Finds the /dev/i2c-<n> device nodes, resolves configured bus names against them, and opens and
 * drives a bus through a replaceable set of system calls. registerI2cBuses collects the nodes into
 * an I2cRegistry through registerI2cBus, and lookupI2cBus only reads that registry. openI2cBus
 * builds an I2cBus that holds the fd, the adapter's capability mask and the I2cSystem it was
 * opened with. i2cTransfer checks addresses against that mask and sends I2C_RDWR through the same
 * I2cSystem while holding the bus's mutex. Each system-call wrapper here reports failure as a
 * negative errno.
 */
#include "hw/i2c_bus.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace relaisd {
namespace {

constexpr std::string_view kDevicePrefix = "i2c-";

std::string systemText(int err) { return std::generic_category().message(err); }

std::string busPath(int number) { return "/dev/i2c-" + std::to_string(number); }

// A whole-text decimal integer with an optional single sign ("1", "+1",
// "-3"); nothing else.
std::optional<int> parseDecimal(std::string_view text) {
    // from_chars accepts a leading '-' but not a '+', so a '+' is dropped only when a digit
    // follows. "+1" becomes "1" and gives 1, while "+" alone or "+-3" stays as it is and fails.
    if (text.starts_with('+') && text.size() > 1 && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty text, an out-of-range value or trailing characters all give nothing. For example,
    // "1a" stops at 'a', so end falls short of the text's end.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Repeats the call only while it fails with EINTR. It returns the call's non-negative result, or
// -errno for any other failure, read straight after the call.
int retryOnInterrupt(const std::function<int()>& call) {
    for (;;) {
        int rc = call();
        if (rc >= 0 || errno != EINTR) return rc < 0 ? -errno : rc;
    }
}

}  // namespace

void registerI2cBus(I2cRegistry& registry, int number) {
    // Registering the same number again overwrites each key with the same value, and the set
    // ignores the duplicate.
    registry.paths[busPath(number)] = number;
    registry.aliases["I2C" + std::to_string(number)] = number;
    registry.numbers.insert(number);
}

Status registerI2cBuses(I2cRegistry& registry, const std::filesystem::path& devDir) {
    // std::filesystem goes through opendir/readdir, which device emulation
    // redirects; glob() and scandir() would miss emulated nodes.
    std::error_code ec;
    std::vector<std::string> names;
    // The first iteration error ends the loop and is reported below, so a missing or unreadable
    // devDir is an error. A readable directory without any "i2c-" entries succeeds and leaves the
    // registry unchanged.
    for (std::filesystem::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(kDevicePrefix)) names.push_back(std::move(name));
    }
    if (ec) return makeError("I2C-Geräte in " + devDir.string() + " nicht lesbar: " + ec.message());
    // The sort is by text, so "i2c-10" comes before "i2c-2". Numeric order comes from the set of
    // numbers, not from this sort.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // A suffix such as "1.bak", or an empty one from a bare "i2c-", fails to parse, and that
        // node is skipped.
        if (auto number = parseDecimal(std::string_view(name).substr(kDevicePrefix.size()))) {
            registerI2cBus(registry, *number);
        }
    }
    return {};
}

Result<int> lookupI2cBus(const I2cRegistry& registry, std::string_view name) {
    if (registry.numbers.empty()) return makeError("kein I2C-Bus gefunden");
    // The set is ordered ascending, so begin() is the lowest bus number.
    if (name.empty()) return *registry.numbers.begin();
    if (auto it = registry.paths.find(name); it != registry.paths.end()) return it->second;
    if (auto it = registry.aliases.find(name); it != registry.aliases.end()) return it->second;
    // The number must also be registered. "1" and "+1" both resolve to bus 1, while "7" fails
    // unless bus 7 was found.
    if (auto number = parseDecimal(name); number && registry.numbers.count(*number)) return *number;
    return makeError("I2C-Bus \"" + std::string(name) + "\" nicht gefunden");
}

I2cSystem linuxI2cSystem() {
    I2cSystem system;
    system.openReadWrite = [](const std::string& path) {
        // O_CLOEXEC keeps the fd from passing into programs this process executes.
        return retryOnInterrupt([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
    };
    system.queryFunctionality = [](int fd, unsigned long& functionality) {
        return retryOnInterrupt([&] { return ::ioctl(fd, I2C_FUNCS, &functionality); });
    };
    system.readWrite = [](int fd, i2c_rdwr_ioctl_data& transfer) {
        int rc = ::ioctl(fd, I2C_RDWR, &transfer);  // not retried: part of it may have gone out
        // Any positive return from the ioctl is reduced to 0, and a failure becomes -errno.
        return rc < 0 ? -errno : 0;
    };
    system.close = [](int fd) { ::close(fd); };
    return system;
}

I2cBus::~I2cBus() {
    // fd stays -1 when the open failed, and a fake system may leave close empty; in both cases
    // nothing is closed.
    if (fd >= 0 && system.close) system.close(fd);
}

Result<std::shared_ptr<I2cBus>> openI2cBus(int number, I2cSystem system) {
    auto bus = std::make_shared<I2cBus>();
    bus->number = number;
    bus->system = std::move(system);
    std::string path = busPath(number);
    int fd = bus->system.openReadWrite(path);
    // A missing node is reported as a bus that is not configured, apart from other open failures
    // such as missing permission.
    if (fd == -ENOENT) {
        return makeError("I2C-Bus " + std::to_string(number) + " ist nicht konfiguriert: " + systemText(ENOENT));
    }
    if (fd < 0) {
        return makeError(path + " lässt sich nicht öffnen (ist der Benutzer in der Gruppe \"i2c\"?): " +
                         systemText(-fd));
    }
    // fd is stored before I2C_FUNCS is queried, so if the query fails, dropping the returned bus
    // closes the fd through the destructor.
    bus->fd = fd;
    unsigned long functionality = 0;
    if (int rc = bus->system.queryFunctionality(fd, functionality); rc < 0) {
        return makeError("I2C_FUNCS auf " + path + " fehlgeschlagen: " + systemText(-rc));
    }
    bus->functionality = static_cast<uint32_t>(functionality);
    return bus;
}

Status i2cTransfer(I2cBus& bus, uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) {
    bool tenBit = (bus.functionality & I2C_FUNC_10BIT_ADDR) != 0;
    // Addresses 0 to 127 are always accepted, and 128 to 1023 only when the adapter reports 10-bit
    // support. For example, 80 passes, 200 fails without that support, and 1024 always fails.
    if (address >= 1024 || (address >= 128 && !tenBit)) {
        return makeError("ungültige I2C-Adresse " + std::to_string(address));
    }
    // With nothing to write and nothing to read, it succeeds without touching the bus.
    if (write.empty() && read.empty()) return {};

    // The kernel only reads from a write message's buffer.
    i2c_msg messages[2];
    uint32_t count = 0;
    if (!write.empty()) {
        messages[count++] = {address, 0, static_cast<uint16_t>(write.size()), const_cast<uint8_t*>(write.data())};
    }
    if (!read.empty()) {
        messages[count++] = {address, I2C_M_RD, static_cast<uint16_t>(read.size()), read.data()};
    }
    i2c_rdwr_ioctl_data transfer{messages, count};

    // Only the ioctl runs under the lock; building the messages needs no shared state.
    std::lock_guard hold(bus.lock);
    if (int rc = bus.system.readWrite(bus.fd, transfer); rc < 0) {
        return makeError("I2C-Bus " + std::to_string(bus.number) + ": " + systemText(-rc));
    }
    return {};
}

}  // namespace relaisd
