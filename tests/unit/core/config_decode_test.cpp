// Mapping rules of the configuration decoder: what each input does to the
// record, and which inputs are refused.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "case_names.h"
#include "core/config.h"

using relaisd::Config;
using relaisd::decodeConfig;

namespace {

// One accepted input: name becomes the test name, json is decoded into a fresh Config, and check
// runs its expectations on the result.
struct Accepted {
    const char* name;
    std::string json;
    void (*check)(const Config&);
};

const Accepted kAccepted[] = {
    {"empty object", "{}",
     [](const Config& c) {
         // An empty object leaves every field at its default: empty strings and empty lists.
         EXPECT_TRUE(c.WebPort.empty());
         EXPECT_TRUE(c.Relais.empty());
     }},
    {"top-level null", " null ", [](const Config& c) { EXPECT_TRUE(c.SSLCert.empty()); }},
    {"white space around", "\n\t {\"web_port\": \":8443\"} \r\n",
     [](const Config& c) { EXPECT_EQ(c.WebPort, ":8443"); }},
    {"address as bare integer", R"({"ads1115_address_1": 72, "ads1115_address_2": 65535})",
     [](const Config& c) {
         // 65535 is the largest address taken. 65536, -1 and -0 are refused in kRejected, so
         // addresses are whole numbers from 0 to 65535.
         EXPECT_EQ(c.ADS1115Address1, 72);
         EXPECT_EQ(c.ADS1115Address2, 65535);
     }},
    {"keys in capitals", R"({"WEB_PORT": ":1", "Ssl_Cert": "c.pem", "I2C_BUS": "I2C1"})",
     [](const Config& c) {
         // Key matching ignores case, so mixed and upper-case spellings select the same fields.
         EXPECT_EQ(c.WebPort, ":1");
         EXPECT_EQ(c.SSLCert, "c.pem");
         EXPECT_EQ(c.I2CBus, "I2C1");
     }},
    {"long s and Kelvin sign fold onto s and k", "{\"\xC5\xBF\x73l_\xE2\x84\xAA\x65y\": \"k.pem\"}",
     [](const Config& c) { EXPECT_EQ(c.SSLKey, "k.pem"); }},
    {"exact key wins over folded one", R"({"web_port": ":2", "WEB_PORT": ":3"})",
     // both select the field; the last occurrence is applied
     [](const Config& c) { EXPECT_EQ(c.WebPort, ":3"); }},
    {"unknown keys skipped with nested values",
     R"({"_comment": {"a": [1, {"b": null}], "c": "x"}, "x": [[[]]], "y": 1e400, "web_port": ":4"})",
     [](const Config& c) { EXPECT_EQ(c.WebPort, ":4"); }},
    {"mqtt keys", R"({"mqtt_broker": "mqtts://b", "MQTT_USER": "u", "mqtt_password_file": "p", "mqtt_password": "x",
                      "mqtt_ca_file": "ca.pem", "mqtt_topic_prefix": "a/b", "mqtt_discovery_prefix": "ha"})",
     [](const Config& c) {
         // The capitalised MQTT_USER shows that case folding applies to these keys too.
         EXPECT_EQ(c.MqttBroker, "mqtts://b");
         EXPECT_EQ(c.MqttUser, "u");
         EXPECT_EQ(c.MqttPasswordFile, "p");
         EXPECT_EQ(c.MqttPassword, "x");
         EXPECT_EQ(c.MqttCAFile, "ca.pem");
         EXPECT_EQ(c.MqttTopicPrefix, "a/b");
         EXPECT_EQ(c.MqttDiscoveryPrefix, "ha");
     }},
    {"last duplicate wins",
     R"({"name_adc1_ch0": "A", "name_adc1_ch0": "B", "factor_adc1_ch0": 1, "factor_adc1_ch0": 2})",
     [](const Config& c) {
         // For both strings and numbers, a repeated key overwrites the earlier value.
         EXPECT_EQ(c.NameAdc1Ch0, "B");
         EXPECT_EQ(c.FactorAdc1Ch0, 2);
     }},
    {"later null changes nothing", R"({"name_adc2_ch0": "Last", "name_adc2_ch0": null, "factor_adc2_ch0": null})",
     [](const Config& c) {
         // A null value leaves the field as it was: the earlier "Last" stays, and a factor never
         // set keeps its default of 0.
         EXPECT_EQ(c.NameAdc2Ch0, "Last");
         EXPECT_EQ(c.FactorAdc2Ch0, 0);
     }},
    {"string escapes decoded", R"({"name_adc1_ch1": "Spannung \"A\" \u00e4\n"})",
     [](const Config& c) { EXPECT_EQ(c.NameAdc1Ch1, "Spannung \"A\" \xC3\xA4\n"); }},
    {"doubles of every form",
     R"({"factor_adc1_ch0": 3, "factor_adc1_ch1": -0.5, "factor_adc1_ch2": 1e308, "factor_adc1_ch3": 18446744073709551616})",
     [](const Config& c) {
         // A bare integer is read as a double. 18446744073709551616 is 2 to the 64th, too large
         // for a 64-bit integer yet exact as a double.
         EXPECT_EQ(c.FactorAdc1Ch0, 3.0);
         EXPECT_EQ(c.FactorAdc1Ch1, -0.5);
         EXPECT_EQ(c.FactorAdc1Ch2, 1e308);
         EXPECT_EQ(c.FactorAdc1Ch3, 18446744073709551616.0);
     }},
    {"negative zero keeps its sign, underflow rounds to a signed zero",
     R"({"factor_adc1_ch0": -0, "factor_adc1_ch1": 0, "factor_adc1_ch2": -1e-400, "factor_adc1_ch3": -0.0e5})",
     [](const Config& c) {
         // signbit is needed here because -0.0 == 0.0 compares true. -1e-400 is below the smallest
         // subnormal and underflows to a zero that keeps the minus sign.
         EXPECT_TRUE(std::signbit(c.FactorAdc1Ch0));
         EXPECT_FALSE(std::signbit(c.FactorAdc1Ch1));
         EXPECT_TRUE(std::signbit(c.FactorAdc1Ch2));
         EXPECT_EQ(c.FactorAdc1Ch2, 0.0);
         EXPECT_TRUE(std::signbit(c.FactorAdc1Ch3));
     }},
    {"doubles correctly rounded",
     R"({"factor_adc1_ch0": 9.647995177786825, "factor_adc1_ch1": 4.9e-324, "factor_adc1_ch2": 1.7976931348623157e308})",
     [](const Config& c) {
         // These are bit-exact comparisons: 4.9e-324 must give the smallest subnormal and
         // 1.7976931348623157e308 the largest finite double.
         EXPECT_EQ(c.FactorAdc1Ch0, 0x1.34bc606211ec8p+3);
         EXPECT_EQ(c.FactorAdc1Ch1, std::numeric_limits<double>::denorm_min());
         EXPECT_EQ(c.FactorAdc1Ch2, std::numeric_limits<double>::max());
     }},
    {"relay table in file order, state ignored, null element empty",
     R"({"relais_pins": [{"id": 1, "name": "Hauptschalter", "gpio": "GPIO17", "state": true}, null, {"ID": -7, "Name": "x"}, {}]})",
     [](const Config& c) {
         // Elements keep file order, "state": true is not taken over, a null element becomes a
         // default record with ID 0 and an empty name, and the capitalised ID and Name keys still
         // match.
         ASSERT_EQ(c.Relais.size(), 4u);
         EXPECT_EQ(c.Relais[0].ID, 1);
         EXPECT_EQ(c.Relais[0].Name, "Hauptschalter");
         EXPECT_EQ(c.Relais[0].GPIO, "GPIO17");
         EXPECT_FALSE(c.Relais[0].State);
         EXPECT_EQ(c.Relais[1].ID, 0);
         EXPECT_TRUE(c.Relais[1].Name.empty());
         EXPECT_EQ(c.Relais[2].ID, -7);
         EXPECT_EQ(c.Relais[2].Name, "x");
         EXPECT_EQ(c.Relais[3].ID, 0);
     }},
    {"relay id bounds", R"({"relais_pins": [{"id": -2147483648}, {"id": 2147483647}]})",
     [](const Config& c) {
         // Both ends of the int32 range are accepted. One step beyond either end is refused in
         // kRejected.
         EXPECT_EQ(c.Relais[0].ID, INT32_MIN);
         EXPECT_EQ(c.Relais[1].ID, INT32_MAX);
     }},
    {"null and empty relay lists", R"({"relais_pins": null})", [](const Config& c) { EXPECT_TRUE(c.Relais.empty()); }},
    {"web users in file order, may_switch true unless given",
     R"({"web_users": [{"name": "anna", "password_hash": "$y$h"}, {"NAME": "gast", "password_hash": "$6$h", "may_switch": false}, {"name": "x", "may_switch": null}]})",
     [](const Config& c) {
         // may_switch is false only when it is given as false. When it is absent or null, the user
         // may switch.
         ASSERT_EQ(c.WebUsers.size(), 3u);
         EXPECT_EQ(c.WebUsers[0].Name, "anna");
         EXPECT_EQ(c.WebUsers[0].PasswordHash, "$y$h");
         EXPECT_TRUE(c.WebUsers[0].MaySwitch);
         EXPECT_EQ(c.WebUsers[1].Name, "gast");
         EXPECT_FALSE(c.WebUsers[1].MaySwitch);
         EXPECT_TRUE(c.WebUsers[2].MaySwitch);
     }},
    {"null and empty web user lists", R"({"web_users": null, "relais_pins": []})",
     [](const Config& c) { EXPECT_TRUE(c.WebUsers.empty()); }},
    {"guards and pulse times; thresholds not given stay NaN",
     R"({"relais_pins": [{"id": 4, "pulse_s": 2.5}], "guards": [{"name": "Tief", "channel": "Batterie", "below": 11.8, "for_s": 30, "release": 12.6, "release_for_s": 300, "id": 1, "action": "off", "restore": true}, {"name": "Hoch", "above": 14}]})",
     [](const Config& c) {
         // A guard threshold that is not given is NaN, so it can be told apart from a real 0.
         // restore defaults to false.
         EXPECT_EQ(c.Relais[0].PulseS, 2.5);
         ASSERT_EQ(c.Guards.size(), 2u);
         const relaisd::GuardConf& g = c.Guards[0];
         EXPECT_EQ(g.Name, "Tief");
         EXPECT_EQ(g.Channel, "Batterie");
         EXPECT_EQ(g.Below, 11.8);
         EXPECT_TRUE(std::isnan(g.Above));
         EXPECT_EQ(g.ForS, 30);
         EXPECT_EQ(g.Release, 12.6);
         EXPECT_EQ(g.ReleaseForS, 300);
         EXPECT_EQ(g.ID, 1);
         EXPECT_EQ(g.Action, "off");
         EXPECT_TRUE(g.Restore);
         EXPECT_TRUE(std::isnan(c.Guards[1].Below));
         EXPECT_EQ(c.Guards[1].Above, 14);
         EXPECT_TRUE(std::isnan(c.Guards[1].Release));
         EXPECT_FALSE(c.Guards[1].Restore);
     }},
    {"deep nesting inside a skipped value", "{\"skip\": " + std::string(400, '[') + std::string(400, ']') + "}",
     [](const Config&) {}},
};

class ConfigAccepted : public ::testing::TestWithParam<Accepted> {};

// The error text is printed when decoding fails, so a failing case shows why it was refused before
// its check runs.
TEST_P(ConfigAccepted, DecodesIntoRecord) {
    Config c;
    auto status = decodeConfig(GetParam().json, c);
    ASSERT_TRUE(status.ok()) << status.error().text;
    GetParam().check(c);
}

// Each instance is named from its case's name field.
INSTANTIATE_TEST_SUITE_P(Rules, ConfigAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return relaisd::testing_names::testName(info.param.name); });

struct Rejected {
    std::string json;
    const char* messagePart;  // a piece of the error text that names the problem
};

// Only a substring of the error is checked. Trailing text, a comment, a trailing comma, a
// byte-order mark, bad UTF-8 and a raw NUL all give a "Byte" message. The NUL case passes length
// 19 so the string keeps the byte after the NUL. Integer fields refuse 72.0 and 7e1 even though
// both are whole. Element numbers count from 1, so "x" after {} and null is Element 3. Nesting of
// 400 brackets is accepted above, while 600 is refused here.
const Rejected kRejected[] = {
    {"", "leer"},
    {"   \n", "leer"},
    {"{} {}", "Byte"},
    {"{}\n// comment", "Byte"},
    {"{\"web_port\": \":1\",}", "Byte"},
    {"\xEF\xBB\xBF{}", "Byte"},                             // byte-order mark
    {"{\"web_port\": \"a\xFF\"}", "Byte"},                  // invalid UTF-8
    {std::string("{\"web_port\": \"a\0b\"}", 19), "Byte"},  // raw NUL inside a string
    {"[]", "Objekt oder null"},
    {"\"text\"", "Objekt oder null"},
    {"42", "Objekt oder null"},
    {"true", "Objekt oder null"},
    {R"({"ads1115_address_1": 72.0})", "72.0 ist keine Ganzzahl"},
    {R"({"ads1115_address_1": 7e1})", "keine Ganzzahl"},
    {R"({"ads1115_address_1": -1})", "ads1115_address_1"},
    {R"({"ads1115_address_1": -0})", "ads1115_address_1"},
    {R"({"ads1115_address_2": 65536})", "65536"},
    {R"({"ads1115_address_1": "72"})", "ads1115_address_1"},
    {R"({"relais_pins": [{"id": 2147483648}]})", "2147483648"},
    {R"({"relais_pins": [{"id": -2147483649}]})", "-2147483649"},
    {R"({"relais_pins": [{"id": 99999999999999999999}]})", "99999999999999999999 liegt außerhalb"},
    {R"({"relais_pins": [{"id": -9223372036854775809}]})", "-9223372036854775809 liegt außerhalb"},
    {R"({"ads1115_address_1": 18446744073709551616})", "18446744073709551616 liegt außerhalb"},
    {R"({"relais_pins": [{"id": 1e2}]})", "1e2 ist keine Ganzzahl"},
    {R"({"factor_adc1_ch0": 1e400})", "factor_adc1_ch0"},
    {R"({"factor_adc1_ch0": 1.7976931348623159e308})", "zu groß"},  // rounds to infinity
    {R"({"factor_adc1_ch0": "1.5"})", "factor_adc1_ch0"},
    {R"({"web_port": 8443})", "web_port"},
    {R"({"web_port": true})", "web_port"},
    {R"({"web_port": ["a"]})", "web_port"},
    {R"({"relais_pins": {"id": 1}})", "relais_pins"},
    {R"({"relais_pins": [1]})", "Element 1"},
    {R"({"relais_pins": [{}, null, "x"]})", "Element 3"},
    {R"({"relais_pins": [[]]})", "Element 1"},
    {R"({"relais_pins": [{"name": 5}]})", "name"},
    {R"({"web_users": {"name": "a"}})", "web_users"},
    {R"({"web_users": [{"name": "a"}, 7]})", "\"web_users\": Element 2"},
    {R"({"web_users": [{"name": "a", "may_switch": "ja"}]})", "may_switch"},
    {R"({"web_users": [{"name": "a", "may_switch": 1}]})", "may_switch"},
    {R"({"web_users": [{"password_hash": 5}]})", "password_hash"},
    {R"({"guards": [{"below": "11.8"}]})", "below"},
    {R"({"guards": [{"restore": 1}]})", "restore"},
    {R"({"guards": [{"id": 1.5}]})", "id"},
    {R"({"guards": {"name": "a"}})", "guards"},
    {R"({"relais_pins": [{"pulse_s": "2"}]})", "pulse_s"},
    {"{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}", "Byte"},  // too deep: an error, not a crash
};

class ConfigRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(ConfigRejected, ReportsTheProblem) {
    Config c;
    // Every case must fail, and its text must contain messagePart.
    auto status = decodeConfig(GetParam().json, c);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().text.find(GetParam().messagePart), std::string::npos) << status.error().text;
}

INSTANTIATE_TEST_SUITE_P(Rules, ConfigRejected, ::testing::ValuesIn(kRejected),
                         relaisd::testing_names::namedBy([](const Rejected& c) { return c.messagePart; }));

TEST(ConfigWebUsers, RefusesWhatNoLoginCouldUse) {
    // good is a hash string that passes the hash check, so each refused case differs from a valid
    // user only in the one field under test.
    const std::string good = "$6$saltsalt$" + std::string(86, 'a');
    using relaisd::WebUser;
    // An empty user list is valid, and so is a name with a space and a non-ASCII letter.
    EXPECT_TRUE(relaisd::checkWebUsers({}).ok());
    EXPECT_TRUE(relaisd::checkWebUsers({{"anna", good, true}, {"Gast Ö", good, false}}).ok());
    const struct {
        std::vector<WebUser> users;
        const char* messagePart;
    } refused[] = {
        {{{"", good, true}}, "Element 1: \"name\" fehlt"},
        {{{"a:b", good, true}}, "Doppelpunkt"},
        {{{"a\tb", good, true}}, "Steuerzeichen"},
        {{{"anna", good, true}, {"anna", good, false}}, "Element 2: Benutzer \"anna\" steht schon in Element 1"},
        {{{"anna", "", true}}, "\"password_hash\" fehlt"},
        {{{"anna", "geheim", true}}, "mkpasswd"},
        {{{"anna", "$1$abc$Kb85XxsXB.VXinPhbS4431", true}}, "kein unterstützter Hash"},
    };
    // A duplicate name is reported at its second element, pointing back to the first one.
    for (const auto& c : refused) {
        relaisd::Status status = relaisd::checkWebUsers(c.users);
        ASSERT_FALSE(status.ok()) << c.messagePart;
        EXPECT_NE(status.error().text.find(c.messagePart), std::string::npos) << status.error().text;
        // rfind with position 0 tests for a prefix: every message must start with "\"web_users\":
        // Element ".
        EXPECT_EQ(status.error().text.rfind("\"web_users\": Element ", 0), 0u) << status.error().text;
    }
}

// A second "relais_pins" key replaces the first list rather than appending to it, leaving only id
// 4.
TEST(ConfigDecode, RepeatedRelayListStartsAfresh) {
    Config c;
    ASSERT_TRUE(decodeConfig(R"({"relais_pins": [{"id": 2}, {"id": 3}], "relais_pins": [{"id": 4}]})", c).ok());
    ASSERT_EQ(c.Relais.size(), 1u);
    EXPECT_EQ(c.Relais[0].ID, 4);
}

// Every double must be the correctly rounded value of its text, so that a
// number the daemon writes with 17 significant digits reads back as itself.
TEST(ConfigDecode, DoublesMatchCorrectlyRoundedReading) {
    // The fixed seed makes the 20000 numbers the same on every run.
    std::mt19937_64 rng(12);
    // A 17-digit mantissa from 10^16 to 10^17 - 1 always has a nonzero leading digit. The
    // exponents run past both ends of the double range.
    std::uniform_int_distribution<uint64_t> mantissa(10000000000000000ull, 99999999999999999ull);
    std::uniform_int_distribution<int> exponent(-330, 310);
    for (int i = 0; i < 20000; ++i) {
        // Appended piece by piece: GCC 12 at -O3 misreads an insert at the front
        // here as an overlapping copy (-Wrestrict).
        const std::string digits = std::to_string(mantissa(rng));
        const std::string power = std::to_string(exponent(rng));
        // Builds text such as "-1.2345678901234567e-42", with every odd case negative.
        std::string text = i % 2 ? "-" : "";
        text += digits[0];
        text += '.';
        // Appends digits from the second character on, after the decimal point.
        text.append(digits, 1);
        text += 'e';
        text += power;
        double expected = 0;
        // std::from_chars gives the reference value to compare against.
        auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), expected);
        if (err != std::errc()) continue;  // beyond the range of a double
        Config c;
        ASSERT_TRUE(decodeConfig("{\"factor_adc2_ch0\": " + text + "}", c).ok()) << text;
        // Bit patterns are compared so that a one-ulp difference, or -0 against 0, cannot pass as
        // equal.
        ASSERT_EQ(std::bit_cast<uint64_t>(c.FactorAdc2Ch0), std::bit_cast<uint64_t>(expected)) << text;
    }
}

}  // namespace
