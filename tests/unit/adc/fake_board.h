// A fake I2C bus with ADS1115 chips behind it, for the read path tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adc/voltage.h"
#include "hw/i2c_bus.h"

namespace relaisd::testing {

struct Message {
    uint16_t addr;
    uint16_t flags;
    std::vector<uint8_t> bytes;  // written bytes; for a read, zeros of its length
    bool operator==(const Message&) const = default;
};
using Transfer = std::vector<Message>;

// Chips by address, each answering conversion reads with its raw code.
// Every transfer and every wait lands in one event list, in order.
struct FakeBoard {
    std::map<uint16_t, int16_t> chips;
    std::set<uint16_t> failsFetch;  // accepts the configuration write, then stops answering
    std::vector<Transfer> transfers;
    std::vector<int64_t> waits;
    std::vector<std::string> events;  // "transfer" / "wait"

    I2cSystem system() {
        I2cSystem s;
        s.openReadWrite = [](const std::string&) { return 100; };
        s.queryFunctionality = [](int, unsigned long& f) {
            f = I2C_FUNC_I2C;
            return 0;
        };
        s.readWrite = [this](int, i2c_rdwr_ioctl_data& data) {
            Transfer seen;
            for (uint32_t i = 0; i < data.nmsgs; ++i) {
                const i2c_msg& m = data.msgs[i];
                seen.push_back({m.addr, m.flags, (m.flags & I2C_M_RD) ? std::vector<uint8_t>(m.len)
                                                                      : std::vector<uint8_t>(m.buf, m.buf + m.len)});
            }
            transfers.push_back(seen);
            events.push_back("transfer");
            uint16_t addr = data.msgs[0].addr;
            if (!chips.count(addr) || (data.nmsgs == 2 && failsFetch.count(addr))) return -ENXIO;
            for (uint32_t i = 0; i < data.nmsgs; ++i) {
                i2c_msg& m = data.msgs[i];
                if ((m.flags & I2C_M_RD) && m.len == 2) {
                    auto code = static_cast<uint16_t>(chips[addr]);
                    m.buf[0] = static_cast<uint8_t>(code >> 8);
                    m.buf[1] = static_cast<uint8_t>(code & 0xFF);
                }
            }
            return 0;
        };
        s.close = [](int) {};
        return s;
    }

    // Opens bus 1 on this board as adsDevice1/adsDevice2 and records waits.
    void install(uint16_t address1, uint16_t address2) {
        I2cRegistry registry;
        registerI2cBus(registry, 1);
        ASSERT_TRUE(openAdsDevices(registry, "1", address1, address2, system()));
        for (AdsDevice* device : {adsDevice1.get(), adsDevice2.get()}) {
            device->sleep = [this](int64_t ns) {
                waits.push_back(ns);
                events.push_back("wait");
            };
        }
    }
};

// Collects what the code under test writes to standard output (fd 1).
struct StdoutCapture {
    std::FILE* file = std::tmpfile();
    int saved = ::dup(STDOUT_FILENO);

    StdoutCapture() { ::dup2(::fileno(file), STDOUT_FILENO); }
    ~StdoutCapture() {
        restore();
        std::fclose(file);
    }
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
            saved = -1;
        }
    }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }
};

}  // namespace relaisd::testing
