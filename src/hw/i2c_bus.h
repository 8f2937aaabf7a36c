// I2C buses of the hardware-access layer: enumeration of the Linux I2C
// character devices, lookup by name, and combined transfers over I2C_RDWR.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace relaisd {

// The buses found under /dev at hardware initialisation. Every bus n is
// known under three keys: its path "/dev/i2c-n", its alias "I2Cn" and n.
struct I2cRegistry {
    std::map<std::string, int, std::less<>> paths;
    std::map<std::string, int, std::less<>> aliases;
    std::set<int> numbers;
};

// Lists "<devDir>/i2c-<n>" files, sorted by name; a file whose suffix is no
// decimal integer is skipped. Finding none is no error.
Status registerI2cBuses(I2cRegistry& registry, const std::filesystem::path& devDir);

// Adds bus n under its three keys.
void registerI2cBus(I2cRegistry& registry, int number);

// Resolves a configured bus name: path key, then alias key, then (if the
// name is a decimal integer) number key; exact and case-sensitive. An empty
// name picks the lowest-numbered bus.
Result<int> lookupI2cBus(const I2cRegistry& registry, std::string_view name);

// The system calls behind a bus, as function values so the bus logic can run
// against a fake. Each returns 0 (or the fd) on success, -errno on failure.
struct I2cSystem {
    std::function<int(const std::string& path)> openReadWrite;
    std::function<int(int fd, unsigned long& functionality)> queryFunctionality;  // I2C_FUNCS
    std::function<int(int fd, i2c_rdwr_ioctl_data& transfer)> readWrite;          // I2C_RDWR
    std::function<void(int fd)> close;
};

// The real calls: open(2) with O_RDWR and ioctl(2).
I2cSystem linuxI2cSystem();

// An open bus. Opened once and kept for the life of the process; the fd is
// closed only if the handle is ever destroyed.
struct I2cBus {
    int number = 0;
    int fd = -1;
    uint32_t functionality = 0;  // adapter capability mask from I2C_FUNCS
    I2cSystem system;
    std::mutex lock;  // held during each transfer

    I2cBus() = default;
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;
    ~I2cBus();
};

// Opens "/dev/i2c-<number>" for reading and writing and reads the adapter's
// functionality word. No bus speed and no I2C_SLAVE address are set.
Result<std::shared_ptr<I2cBus>> openI2cBus(int number, I2cSystem system);

// One I2C transfer to `address`: a write message (if `write` is not empty)
// followed by a read message (if `read` is not empty), sent together over
// I2C_RDWR with a repeated start between them.
Status i2cTransfer(I2cBus& bus, uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read);

}  // namespace relaisd
