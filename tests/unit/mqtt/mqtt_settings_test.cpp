// The "mqtt_*" keys: what each accepted row gives, and the German text of
// each refused one, naming its key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt/settings.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory holding files with chosen contents and modes; path()
// is public so the refused rows' lambdas can call it through the fixture reference they get.
class MqttSettingsTest : public ::testing::Test {
  public:
    std::string path(const std::string& name) const { return (dir / name).string(); }

  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, hence the writable buffer; a null result stops the
        // test before any file is written.
        std::string pattern = (fs::temp_directory_path() / "relaisd-mqtt-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // "secret" has a CR LF line end and a second line, and only "geheim" may come out as the
        // password; "open" is world-readable, "empty" holds only a line feed, and "ca.pem" only
        // needs to exist.
        writeFile("secret", "geheim\r\nzweite Zeile\n", 0640);
        writeFile("open", "geheim\n", 0644);
        writeFile("empty", "\n", 0600);
        writeFile("ca.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream is closed at the end of its statement, before chmod, and chmod sets the
    // mode exactly, without the umask.
    void writeFile(const std::string& name, const std::string& content, mode_t mode) {
        std::ofstream(dir / name) << content;
        ::chmod((dir / name).c_str(), mode);
    }
    fs::path dir;
};

TEST_F(MqttSettingsTest, AcceptedRows) {
    // Each row gives a configuration, the host name to pass and a capture-less lambda that checks
    // the settings produced.
    struct Row {
        const char* name;
        Config config;
        std::string hostname;
        void (*check)(const MqttSettings&);
    };
    // A configuration with only the broker address set, everything else at its default.
    auto broker = [](std::string url) {
        Config c;
        c.MqttBroker = std::move(url);
        return c;
    };
    // TLS with user, password file and CA file, to check that all three carry over together.
    Config withLogin = broker("mqtts://broker.lan");
    withLogin.MqttUser = "relaisd";
    withLogin.MqttPasswordFile = path("secret");
    withLogin.MqttCAFile = path("ca.pem");
    Config withPrefixes = broker("mqtt://broker.lan");
    withPrefixes.MqttTopicPrefix = "haus/keller.board-2";
    withPrefixes.MqttDiscoveryPrefix = "ha";
    Config userOnly = broker("mqtt://broker.lan");
    userOnly.MqttUser = "gast";
    // An interval of 300 s and a change of 0 V, to check that a zero threshold is taken as given
    // and not replaced by the default.
    Config publishing = broker("mqtt://broker.lan");
    publishing.MqttPublishIntervalS = 300;
    publishing.MqttPublishChangeV = 0;

    const Row rows[] = {
        {"plain with defaults", broker("mqtt://broker.lan"), "board1",
         [](const MqttSettings& s) {
             EXPECT_FALSE(s.tls);
             EXPECT_EQ(s.host, "broker.lan");
             EXPECT_EQ(s.port, 1883);
             EXPECT_EQ(s.prefix, "relaisd/board1");
             EXPECT_EQ(s.discoveryPrefix, "homeassistant");
             EXPECT_EQ(s.nodeId, "relaisd_board1");
             EXPECT_TRUE(s.user.empty());
             EXPECT_FALSE(s.password);
             EXPECT_EQ(s.voltagePublishing.interval, std::chrono::seconds(60));
             EXPECT_EQ(s.voltagePublishing.change, 0.05);
         }},
        {"publish interval and change threshold", publishing, "b",
         [](const MqttSettings& s) {
             EXPECT_EQ(s.voltagePublishing.interval, std::chrono::seconds(300));
             EXPECT_EQ(s.voltagePublishing.change, 0.0);
         }},
        {"tls default port", broker("mqtts://broker.lan"), "b",
         [](const MqttSettings& s) {
             // mqtts selects TLS and port 8883; without a CA file the path stays empty.
             EXPECT_TRUE(s.tls);
             EXPECT_EQ(s.port, 8883);
             EXPECT_TRUE(s.caFile.empty());
         }},
        {"scheme in capitals, port, trailing slash", broker("MQTTS://10.0.0.2:8884/"), "b",
         [](const MqttSettings& s) {
             // The scheme is matched regardless of case, and one trailing slash is accepted.
             EXPECT_TRUE(s.tls);
             EXPECT_EQ(s.host, "10.0.0.2");
             EXPECT_EQ(s.port, 8884);
         }},
        {"IPv6 literal", broker("mqtt://[fd00::1]:65535"), "b",
         [](const MqttSettings& s) {
             // The brackets are removed from the host, and 65535 is the highest port accepted.
             EXPECT_EQ(s.host, "fd00::1");
             EXPECT_EQ(s.port, 65535);
         }},
        {"login: the password file's first line", withLogin, "b",
         [](const MqttSettings& s) {
             EXPECT_EQ(s.user, "relaisd");
             EXPECT_EQ(s.password, "geheim");
             EXPECT_FALSE(s.caFile.empty());
         }},
        {"user without password", userOnly, "b",
         [](const MqttSettings& s) {
             EXPECT_EQ(s.user, "gast");
             EXPECT_FALSE(s.password);
         }},
        {"own prefixes; node id from the topic prefix", withPrefixes, "b",
         [](const MqttSettings& s) {
             // The node id comes from the prefix: "/" and "." become "_" and "-" stays, giving
             // "haus_keller_board-2".
             EXPECT_EQ(s.prefix, "haus/keller.board-2");
             EXPECT_EQ(s.discoveryPrefix, "ha");
             EXPECT_EQ(s.nodeId, "haus_keller_board-2");
         }},
        {"host name with topic wildcards", broker("mqtt://b"), "a+b#c/d",
         [](const MqttSettings& s) { EXPECT_EQ(s.prefix, "relaisd/a_b_c_d"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The outer result is success or an error with German text; inside a success, an empty
        // value means MQTT is off, hence the two checks and the double dereference.
        auto settings = mqttSettingsFrom(row.config, row.hostname);
        ASSERT_TRUE(settings) << settings.error().text;
        ASSERT_TRUE(*settings);
        row.check(**settings);
    }

    // A configuration with no mqtt key at all is a success that carries no settings.
    auto none = mqttSettingsFrom(Config{}, "b");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(MqttSettingsTest, RefusedRows) {
    struct Row {
        const char* name;
        // The lambda gets the fixture so it can name files in the test's own directory.
        void (*set)(Config&, const MqttSettingsTest&);
        std::string error;
    };
    // Format errors quote the key and then the value as given; a port out of range names only the
    // key.
    const std::string noBroker = " ist keine Broker-Adresse der Form mqtts://host:port oder mqtt://host:port";
    const std::string port = "\"mqtt_broker\": der Port muss zwischen 1 und 65535 liegen";
    const std::string badPrefix =
        " ist kein Topic-Präfix (1 bis 200 Bytes, ohne \"+\", \"#\" und Steuerzeichen, "
        "nicht mit \"$\" oder \"/\" beginnend, nicht mit \"/\" endend)";
    const Row rows[] = {
        {"other scheme", [](Config& c, auto&) { c.MqttBroker = "http://b"; },
         "\"mqtt_broker\": \"http://b\"" + noBroker},
        {"no scheme", [](Config& c, auto&) { c.MqttBroker = "b:1883"; }, "\"mqtt_broker\": \"b:1883\"" + noBroker},
        {"no host", [](Config& c, auto&) { c.MqttBroker = "mqtt://:1883"; },
         "\"mqtt_broker\": \"mqtt://:1883\"" + noBroker},
        {"empty port", [](Config& c, auto&) { c.MqttBroker = "mqtt://b:"; },
         "\"mqtt_broker\": \"mqtt://b:\"" + noBroker},
        {"port 0", [](Config& c, auto&) { c.MqttBroker = "mqtt://b:0"; }, port},
        {"port 65536", [](Config& c, auto&) { c.MqttBroker = "mqtt://b:65536"; }, port},
        {"port with letters", [](Config& c, auto&) { c.MqttBroker = "mqtt://b:18x3"; },
         "\"mqtt_broker\": \"mqtt://b:18x3\"" + noBroker},
        {"path", [](Config& c, auto&) { c.MqttBroker = "mqtt://b/x"; }, "\"mqtt_broker\": \"mqtt://b/x\"" + noBroker},
        {"unclosed IPv6", [](Config& c, auto&) { c.MqttBroker = "mqtt://[::1"; },
         "\"mqtt_broker\": \"mqtt://[::1\"" + noBroker},
        {"credentials in the address", [](Config& c, auto&) { c.MqttBroker = "mqtt://u:p@b"; },
         "\"mqtt_broker\": der Benutzer gehört nach \"mqtt_user\", das Passwort in \"mqtt_password_file\""},
        {"password in the configuration",
         [](Config& c, auto&) {
             // A password written in the configuration itself is refused even with a user set.
             c.MqttBroker = "mqtt://b";
             c.MqttUser = "u";
             c.MqttPassword = "geheim";
         },
         "\"mqtt_password\": wird nicht gelesen: das Passwort gehört in eine eigene Datei, deren Pfad "
         "\"mqtt_password_file\" nennt"},
        {"mqtt key without a broker", [](Config& c, auto&) { c.MqttTopicPrefix = "a/b"; },
         "\"mqtt_topic_prefix\": ist gesetzt, aber \"mqtt_broker\" fehlt"},
        {"password file without user",
         [](Config& c, auto& t) {
             // A password file is refused when no user is configured, even though the file itself
             // is fine.
             c.MqttBroker = "mqtt://b";
             c.MqttPasswordFile = t.path("secret");
         },
         "\"mqtt_password_file\": braucht \"mqtt_user\""},
        {"password file readable by all",
         [](Config& c, auto& t) {
             // The "open" file, mode 0644, is refused because anyone may read it; the text
             // suggests chmod 640 or 600.
             c.MqttBroker = "mqtt://b";
             c.MqttUser = "u";
             c.MqttPasswordFile = t.path("open");
         },
         "\"mqtt_password_file\": @open ist für alle lesbar (chmod 640 oder 600)"},
        {"password file missing",
         [](Config& c, auto& t) {
             // The text ends with the system's message for the failed open.
             c.MqttBroker = "mqtt://b";
             c.MqttUser = "u";
             c.MqttPasswordFile = t.path("none");
         },
         "\"mqtt_password_file\": open @none: No such file or directory"},
        {"password file empty",
         [](Config& c, auto& t) {
             // A file holding only a line feed counts as having no password.
             c.MqttBroker = "mqtt://b";
             c.MqttUser = "u";
             c.MqttPasswordFile = t.path("empty");
         },
         "\"mqtt_password_file\": @empty enthält kein Passwort"},
        {"CA file without TLS",
         [](Config& c, auto& t) {
             c.MqttBroker = "mqtt://b";
             c.MqttCAFile = t.path("ca.pem");
         },
         "\"mqtt_ca_file\": gilt nur für mqtts://"},
        {"CA file missing",
         [](Config& c, auto& t) {
             c.MqttBroker = "mqtts://b";
             c.MqttCAFile = t.path("none");
         },
         "\"mqtt_ca_file\": open @none: No such file or directory"},
        {"wildcard in the prefix",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             // A wildcard anywhere in the prefix gives the shared prefix error.
             c.MqttTopicPrefix = "a/+/b";
         },
         "\"mqtt_topic_prefix\": \"a/+/b\"" + badPrefix},
        {"prefix ending in a slash",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             c.MqttTopicPrefix = "a/";
         },
         "\"mqtt_topic_prefix\": \"a/\"" + badPrefix},
        {"system topic prefix",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             // A prefix starting with "$" is refused too.
             c.MqttTopicPrefix = "$SYS/a";
         },
         "\"mqtt_topic_prefix\": \"$SYS/a\"" + badPrefix},
        {"discovery prefix with #",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             // The discovery prefix follows the same rules as the topic prefix and gives the same
             // text.
             c.MqttDiscoveryPrefix = "ha/#";
         },
         "\"mqtt_discovery_prefix\": \"ha/#\"" + badPrefix},
        {"interval without a broker", [](Config& c, auto&) { c.MqttPublishIntervalS = 10; },
         "\"mqtt_publish_interval_s\": ist gesetzt, aber \"mqtt_broker\" fehlt"},
        {"change without a broker", [](Config& c, auto&) { c.MqttPublishChangeV = 0; },
         "\"mqtt_publish_change_v\": ist gesetzt, aber \"mqtt_broker\" fehlt"},
        {"interval below a second",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             // 0.5 lies below the 1 to 86400 s range, and the value is printed as given.
             c.MqttPublishIntervalS = 0.5;
         },
         "\"mqtt_publish_interval_s\": 0.5 liegt außerhalb von 1 bis 86400 (Sekunden)"},
        {"negative change",
         [](Config& c, auto&) {
             c.MqttBroker = "mqtt://b";
             // The change threshold may be 0 but no lower; the range is 0 to 1000 V.
             c.MqttPublishChangeV = -0.1;
         },
         "\"mqtt_publish_change_v\": -0.1 liegt außerhalb von 0 bis 1000 (Volt)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Config c;
        row.set(c, *this);
        auto settings = mqttSettingsFrom(c, "b");
        ASSERT_FALSE(settings);
        std::string want = row.error;
        // The temporary directory's name is random, so "@" in an expected text marks where its
        // path and a slash go; only the first "@" is replaced.
        if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.string() + "/");
        EXPECT_EQ(settings.error().text, want);
    }
}

}  // namespace
}  // namespace relaisd
