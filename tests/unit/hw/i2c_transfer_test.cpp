// Opening a bus and the I2C_RDWR transfer, against fake system calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "case_names.h"
#include "hw/i2c_bus.h"

namespace relaisd {
namespace {

// One message as the fake saw it during I2C_RDWR, so expectations can compare whole transfers.
struct SeenMessage {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    std::vector<uint8_t> written;  // empty for read messages
    // Defaulted equality compares all four fields, including the written bytes.
    bool operator==(const SeenMessage&) const = default;
};

// Records every call; answers reads with 0xA5, 0x5A, ...
struct FakeSystem {
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<std::vector<SeenMessage>> transfers;
    // Handed back as the fd on success; setting it negative makes open fail with that value as
    // -errno.
    int openResult = 5;
    int funcsResult = 0;
    unsigned long functionality = 0;
    int transferResult = 0;
    // Set by each transfer while `bus` is set, from a check made inside the call.
    bool busLockHeldDuringTransfer = false;
    // Stays null until the fixture has opened a bus, so the open itself runs without the lock
    // check.
    I2cBus* bus = nullptr;

    I2cSystem system() {
        I2cSystem s;
        s.openReadWrite = [this](const std::string& path) {
            opened.push_back(path);
            return openResult;
        };
        // Hands out the configured functionality bits and result, as the I2C_FUNCS query would.
        s.queryFunctionality = [this](int, unsigned long& f) {
            f = functionality;
            return funcsResult;
        };
        s.readWrite = [this](int fd, i2c_rdwr_ioctl_data& data) {
            // Each transfer must go through the fd that open returned.
            EXPECT_EQ(fd, openResult);
            if (bus) {
                // Another thread must find the bus lock taken.
                busLockHeldDuringTransfer = !std::async(std::launch::async, [this] {
                                                 bool got = bus->lock.try_lock();
                                                 if (got) bus->lock.unlock();
                                                 return got;
                                             }).get();
            }
            std::vector<SeenMessage> seen;
            for (uint32_t i = 0; i < data.nmsgs; ++i) {
                const i2c_msg& m = data.msgs[i];
                SeenMessage s{m.addr, m.flags, m.len, {}};
                if (m.flags & I2C_M_RD) {
                    // Read buffers are filled with alternating bytes, 0xA5 at even and 0x5A at odd
                    // indexes, so the caller can check both order and length.
                    for (uint16_t k = 0; k < m.len; ++k) m.buf[k] = static_cast<uint8_t>(k % 2 ? 0x5A : 0xA5);
                } else {
                    // Only write messages keep their payload; read messages keep an empty vector.
                    s.written.assign(m.buf, m.buf + m.len);
                }
                seen.push_back(s);
            }
            transfers.push_back(seen);
            return transferResult;
        };
        s.close = [this](int fd) { closed.push_back(fd); };
        return s;
    }
};

TEST(BusOpen, OpensTheNumberedDeviceAndKeepsItsFunctionality) {
    FakeSystem fake;
    // Arbitrary bits; the bus must keep them exactly as queried.
    fake.functionality = 0x0EFF0009;
    auto bus = openI2cBus(3, fake.system());
    ASSERT_TRUE(bus) << bus.error().text;
    EXPECT_EQ(fake.opened, std::vector<std::string>{"/dev/i2c-3"});
    EXPECT_EQ((*bus)->functionality, 0x0EFF0009u);
    EXPECT_EQ((*bus)->number, 3);
    // Replacing the result drops the only reference to the bus, and that must close fd 5 exactly
    // once.
    bus = Error{};
    EXPECT_EQ(fake.closed, std::vector<int>{5});
}

struct OpenFailure {
    int openResult;
    int funcsResult;
    std::string expected;
};

class BusOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(BusOpenFailure, ExplainsWhy) {
    FakeSystem fake;
    fake.openResult = GetParam().openResult;
    fake.funcsResult = GetParam().funcsResult;
    auto bus = openI2cBus(1, fake.system());
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().text, GetParam().expected);
    // An fd that was opened is closed again; a failed open closes nothing.
    EXPECT_EQ(fake.closed.size(), fake.openResult >= 0 ? 1u : 0u);
}

// Open errors are split by errno: ENOENT reports the bus as not configured, while EACCES and EBUSY
// point at the i2c group. A failed I2C_FUNCS query after a good open names the ioctl instead. Each
// message ends with the system's text for the errno.
INSTANTIATE_TEST_SUITE_P(
    Errors, BusOpenFailure,
    ::testing::Values(
        OpenFailure{-ENOENT, 0, "I2C-Bus 1 ist nicht konfiguriert: No such file or directory"},
        OpenFailure{-EACCES, 0,
                    "/dev/i2c-1 lässt sich nicht öffnen (ist der Benutzer in der Gruppe \"i2c\"?): Permission denied"},
        OpenFailure{-EBUSY, 0,
                    "/dev/i2c-1 lässt sich nicht öffnen (ist der Benutzer in der Gruppe \"i2c\"?): "
                    "Device or resource busy"},
        OpenFailure{7, -ENOTTY, "I2C_FUNCS auf /dev/i2c-1 fehlgeschlagen: Inappropriate ioctl for device"}),
    relaisd::testing_names::namedBy([](const OpenFailure& c) {
        // Each case is named by the system text after the last ": ".
        return c.expected.substr(c.expected.rfind(": ") + 2);
    }));

class Transfer : public ::testing::Test {
  protected:
    FakeSystem fake;
    std::shared_ptr<I2cBus> bus;

    // Opens bus 1 with the given functionality and only then hands the bus to the fake, so only
    // later transfers check the lock.
    void open(unsigned long functionality = 0) {
        fake.functionality = functionality;
        auto opened = openI2cBus(1, fake.system());
        ASSERT_TRUE(opened);
        bus = *opened;
        fake.bus = bus.get();
    }
};

TEST_F(Transfer, WriteThenReadTravelAsOneCombinedTransfer) {
    open();
    const uint8_t pointer[1] = {0x00};
    uint8_t result[2] = {};
    // A one-byte pointer write followed by a two-byte read.
    ASSERT_TRUE(i2cTransfer(*bus, 0x48, pointer, result));

    ASSERT_EQ(fake.transfers.size(), 1u);
    // Both messages go in one ioctl, write first and to the same address, with only the read
    // flagged I2C_M_RD.
    EXPECT_EQ(fake.transfers[0], (std::vector<SeenMessage>{{0x48, 0, 1, {0x00}}, {0x48, I2C_M_RD, 2, {}}}));
    EXPECT_EQ(result[0], 0xA5);
    EXPECT_EQ(result[1], 0x5A);
    EXPECT_TRUE(fake.busLockHeldDuringTransfer);
    // The lock is free again once i2cTransfer has returned.
    EXPECT_TRUE(bus->lock.try_lock());
    bus->lock.unlock();
}

TEST_F(Transfer, LoneWriteAndLoneReadAreOneMessageEach) {
    open();
    const uint8_t command[3] = {0x01, 0xC3, 0xE3};
    uint8_t result[2] = {};
    ASSERT_TRUE(i2cTransfer(*bus, 0x49, command, {}));
    ASSERT_TRUE(i2cTransfer(*bus, 0x49, {}, result));
    ASSERT_TRUE(i2cTransfer(*bus, 0x49, {}, {}));  // nothing to do: no bus traffic

    // Three calls but only two transfers: the call with nothing to send and no room to read
    // produced none.
    EXPECT_EQ(fake.transfers,
              (std::vector<std::vector<SeenMessage>>{{{0x49, 0, 3, {0x01, 0xC3, 0xE3}}}, {{0x49, I2C_M_RD, 2, {}}}}));
}

TEST_F(Transfer, FailedIoctlCarriesTheSystemText) {
    open();
    // A negative return is taken as -errno.
    fake.transferResult = -ENXIO;
    const uint8_t command[1] = {0x01};
    Status sent = i2cTransfer(*bus, 0x48, command, {});
    ASSERT_FALSE(sent);
    // The error text is the bus number followed by the system text for ENXIO.
    EXPECT_EQ(sent.error().text, "I2C-Bus 1: No such device or address");
}

struct AddressCase {
    uint16_t address;
    bool tenBitAdapter;
    bool accepted;
};

class TransferAddress : public Transfer, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(TransferAddress, TenBitAddressesNeedTheAdapterAndNeverReach1024) {
    const AddressCase& c = GetParam();
    // I2C_FUNC_I2C is set in both cases, so only the ten-bit bit differs.
    open(c.tenBitAdapter ? I2C_FUNC_10BIT_ADDR | I2C_FUNC_I2C : I2C_FUNC_I2C);
    const uint8_t command[1] = {0x01};
    Status sent = i2cTransfer(*bus, c.address, command, {});
    EXPECT_EQ(sent.ok(), c.accepted);
    if (c.accepted) {
        ASSERT_EQ(fake.transfers.size(), 1u);
        // Plain 7-bit-style messages: flags stay 0 even for ten-bit addresses.
        EXPECT_EQ(fake.transfers[0], (std::vector<SeenMessage>{{c.address, 0, 1, {0x01}}}));
    } else {
        EXPECT_EQ(sent.error().text, "ungültige I2C-Adresse " + std::to_string(c.address));
        EXPECT_TRUE(fake.transfers.empty());
    }
}

// Without the ten-bit bit only 0 to 127 are accepted, and with it addresses up to 1023. 1024 and
// above are refused either way, and a refused address sends nothing.
INSTANTIATE_TEST_SUITE_P(Addresses, TransferAddress,
                         ::testing::Values(AddressCase{0, false, true}, AddressCase{127, false, true},
                                           AddressCase{128, false, false}, AddressCase{128, true, true},
                                           AddressCase{1023, false, false}, AddressCase{1023, true, true},
                                           AddressCase{1024, true, false}, AddressCase{65535, true, false}),
                         relaisd::testing_names::namedBy([](const AddressCase& c) {
                             return std::to_string(c.address) + (c.tenBitAdapter ? " ten bit adapter" : "");
                         }));

}  // namespace
}  // namespace relaisd
