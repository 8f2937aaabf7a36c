// The texts of the card link's errors, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "usb/card_descriptor.h"
#include "usb/usb_error_text.h"

namespace relaisd {
namespace {

TEST(CardErrorText, LibusbCodes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "libusb: success [code 0]"},
        {-1, "libusb: i/o error [code -1]"},
        {-2, "libusb: invalid param [code -2]"},
        {-3, "libusb: bad access [code -3]"},
        {-4, "libusb: no device [code -4]"},
        {-5, "libusb: not found [code -5]"},
        {-6, "libusb: device or resource busy [code -6]"},
        {-7, "libusb: timeout [code -7]"},
        {-8, "libusb: overflow [code -8]"},
        {-9, "libusb: pipe error [code -9]"},
        {-10, "libusb: interrupted [code -10]"},
        {-11, "libusb: out of memory [code -11]"},
        {-12, "libusb: not supported [code -12]"},
        {-99, "libusb: unknown error [code -99]"},
        {-42, "libusb: unknown error [code -42]"},
    };
    for (const auto& c : cases) EXPECT_EQ(libusbErrorText(c.code), c.text);
}

AltSettingDesc alt(int number, int alternate, std::vector<uint8_t> endpoints = {}) {
    AltSettingDesc a{number, alternate, {}};
    for (uint8_t address : endpoints) a.endpoints.push_back({address, 2});
    return a;
}

// A card at bus 3, address 17, with configurations 3 and 2 (no 1).
DeviceDesc card(std::vector<ConfigDesc> configs) {
    return DeviceDesc{{0x1A86, 0x5512, 3, 17}, std::move(configs)};
}

TEST(CardErrorText, MissingConfiguration) {
    const DeviceDesc dev = card({{3, {}}, {2, {}}});
    Result<const ConfigDesc*> r = findConfig(dev, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "device vid=1a86,pid=5512,bus=3,addr=17: configuration id 1 not found in the descriptor of the "
              "device. Available config ids: [2 3]");
    const DeviceDesc none{{0x00ab, 0x0c0d, 1, 2}, {}};
    EXPECT_EQ(findConfig(none, 1).error().text,
              "device vid=00ab,pid=0c0d,bus=1,addr=2: configuration id 1 not found in the descriptor of the "
              "device. Available config ids: []");
}

TEST(CardErrorText, MissingInterfaceOrAltSetting) {
    const DeviceDesc dev = card({});
    const ConfigDesc noZero{1, {{2, {alt(2, 0)}}, {1, {alt(1, 0)}}}};
    EXPECT_EQ(findAltSetting(dev, noZero, 0, 0).error().text,
              "descriptor of interface (0, 0) in vid=1a86,pid=5512,bus=3,addr=17,config=1: interface 0 not found, "
              "available interface numbers: [2 1]");

    const ConfigDesc noAltZero{1, {{0, {alt(0, 2), alt(0, 1)}}}};
    EXPECT_EQ(findAltSetting(dev, noAltZero, 0, 0).error().text,
              "descriptor of interface (0, 0) in vid=1a86,pid=5512,bus=3,addr=17,config=1: alternate setting 0 not "
              "found for Interface 0 (2 alternate settings), available alt settings: [2 1]");

    const ConfigDesc good{1, {{1, {alt(1, 0)}}, {0, {alt(0, 1), alt(0, 0, {0x02})}}}};
    Result<const AltSettingDesc*> found = findAltSetting(dev, good, 0, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->endpoints.size(), 1u);
}

TEST(CardErrorText, MissingEndpointListsTheOthersSorted) {
    const DeviceDesc dev = card({});
    EXPECT_EQ(findEndpoint(dev, 1, alt(0, 0, {0x82, 0x01, 0x81, 0x03}), 0x02).error().text,
              "vid=1a86,pid=5512,bus=3,addr=17,config=1,if=0,alt=0 does not have endpoint with address 0x02. "
              "Available endpoints: [0x01(1,OUT) 0x03(3,OUT) 0x81(1,IN) 0x82(2,IN)]");
    Result<EndpointDesc> ep = findEndpoint(dev, 1, alt(0, 0, {0x82, 0x02}), 0x02);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->address, 0x02);
}

}  // namespace
}  // namespace relaisd
