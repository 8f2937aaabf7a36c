/*
 * Emulates ADS1115 converters in memory behind the I2cSystem function table. memoryI2cSystem
 * builds one shared MemoryBus and sends every combined transfer to transfer, which handles the
 * messages in order under the bus mutex. A write sets the addressed converter's register pointer
 * and, for register 1, its configuration word. A read returns either that word with its top bit
 * set, or the fixed code of the selected input.
 */
#include "memory_i2c.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace relaisd {
namespace {

struct Converter {
    uint8_t pointer = 0;
    uint16_t configWord = 0x8583;  // power-on value
};

struct MemoryBus {
    std::mutex lock;
    // Keyed by I2C address; operator[] creates a converter with power-on values the first time an
    // address is used.
    std::map<uint16_t, Converter> converters;
};

// Codes at ±4.096 V (125 µV each) for AIN0..AIN3 against GND.
constexpr std::array<int16_t, 4> kCodes{8000, 16000, 24000, 4000};

int transfer(MemoryBus& bus, i2c_rdwr_ioctl_data& data) {
    std::lock_guard hold(bus.lock);
    for (uint32_t i = 0; i < data.nmsgs; ++i) {
        i2c_msg& msg = data.msgs[i];
        Converter& converter = bus.converters[msg.addr];
        if ((msg.flags & I2C_M_RD) == 0) {
            // Only the low two bits select a register, so 0 is conversion and 1 is configuration.
            if (msg.len >= 1) converter.pointer = msg.buf[0] & 0x03;
            if (msg.len >= 3 && converter.pointer == 1)
                converter.configWord = static_cast<uint16_t>(msg.buf[1] << 8 | msg.buf[2]);
            continue;
        }
        uint16_t value = converter.configWord | 0x8000;  // conversion done
        if (converter.pointer == 0) {
            unsigned mux = (converter.configWord >> 12) & 0x7;
            // Mux 4..7 picks kCodes[0..3]; for example mux 5 gives 16000, which is 2.0 V at 125 µV
            // per code. Mux 0..3 gives 0.
            value = static_cast<uint16_t>(mux >= 4 ? kCodes[mux - 4] : 0);
        }
        // Big-endian like the device: byte 0 gets the high byte, byte 1 the low byte, and any
        // longer read is padded with zeros.
        for (uint16_t b = 0; b < msg.len; ++b) msg.buf[b] = b == 0 ? value >> 8 : b == 1 ? value & 0xFF : 0;
    }
    return 0;
}

}  // namespace

I2cSystem memoryI2cSystem() {
    auto bus = std::make_shared<MemoryBus>();
    I2cSystem system;
    system.openReadWrite = [](const std::string&) { return 1000; };  // a token, never a real descriptor
    system.queryFunctionality = [](int, unsigned long& functionality) {
        functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
        return 0;
    };
    // The lambda captures the shared_ptr, so every descriptor shares one bus, and the bus lives as
    // long as this function object.
    system.readWrite = [bus](int, i2c_rdwr_ioctl_data& data) { return transfer(*bus, data); };
    system.close = [](int) {};
    return system;
}

}  // namespace relaisd
