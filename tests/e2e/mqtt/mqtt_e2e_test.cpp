// The unchanged daemon on the emulated board with MQTT configured, against
// Debian's mosquitto over TLS with a password file: discovery documents,
// commands through the toggle rules, web toggles published, the broker gone
// at startup and restarted while serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../usb_relays/card_trace.h"
#include "broker.h"
#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

const std::string kPrefix = "relaisd/test";

DaemonOptions withMqtt(const DaemonRun& daemon, const Broker& broker) {
    const auto passwordFile = daemon.scratchDir() / "mqtt-password";
    std::ofstream(passwordFile) << kMqttPassword << "\n";
    ::chmod(passwordFile.c_str(), 0600);
    DaemonOptions o;
    o.config["mqtt_broker"] = "mqtts://localhost:" + std::to_string(broker.port());
    o.config["mqtt_user"] = kMqttUser;
    o.config["mqtt_password_file"] = passwordFile.string();
    o.config["mqtt_ca_file"] = broker.caFile().string();
    o.config["mqtt_topic_prefix"] = kPrefix;
    return o;
}

std::string state(int id) { return kPrefix + "/relay/" + std::to_string(id) + "/state"; }
std::string command(int id) { return kPrefix + "/relay/" + std::to_string(id) + "/set"; }
std::string discovery(const std::string& component, const std::string& object) {
    return "homeassistant/" + component + "/relaisd_test/" + object + "/config";
}

json::object documentOn(Client& client, const std::string& topic) {
    auto text = client.waitFor(topic, [](const std::string& p) { return !p.empty(); });
    if (!text) return {};
    return json::parse(*text).as_object();
}

// A member's text; empty when it is missing or no string.
std::string text(const json::object& doc, const char* key) {
    const json::value* v = doc.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::vector<std::string> latched(const DaemonRun& daemon) { return cardTraffic(daemon).latched; }

class MqttTest : public DaemonTest {
  protected:
    Broker broker{daemon.scratchDir() / "broker"};
};

TEST_F(MqttTest, DiscoveryCommandsAndWebToggles) {
    broker.start();
    daemon.start(withMqtt(daemon, broker));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    ASSERT_TRUE(client.connected()) << broker.log();
    ASSERT_TRUE(client.waitFor(kPrefix + "/availability", "online")) << daemon.stdoutText() << broker.log();

    // One device: a voltage sensor per channel, a switch per relay, the
    // reserve relay read-only.
    const std::pair<const char*, const char*> channels[] = {
        {"v1", "Batterie"}, {"v2", "Solar"}, {"v3", "Last"}, {"v4", "Netz"}, {"v5", "Generator"}};
    std::string deviceIds;
    for (const auto& [object, name] : channels) {
        SCOPED_TRACE(object);
        json::object doc = documentOn(client, discovery("sensor", object));
        EXPECT_EQ(text(doc, "name"), name);
        EXPECT_EQ(text(doc, "device_class"), "voltage");
        EXPECT_EQ(text(doc, "unit_of_measurement"), "V");
        EXPECT_EQ(text(doc, "state_class"), "measurement");
        EXPECT_EQ(text(doc, "state_topic"), kPrefix + "/voltage/" + object);
        // Unavailable while the board is offline or this channel's reads fail.
        EXPECT_EQ(json::serialize(doc["availability"]), R"([{"topic":")" + kPrefix + R"(/availability"},{"topic":")" +
                                                            kPrefix + "/voltage/" + object + R"(/availability"}])");
        EXPECT_EQ(text(doc, "availability_mode"), "all");
        EXPECT_TRUE(doc.contains("suggested_display_precision"));
        EXPECT_EQ(text(doc, "unique_id"), std::string("relaisd_test_") + object);
        deviceIds = json::serialize(doc["device"].at("identifiers"));
    }
    EXPECT_EQ(deviceIds, R"(["relaisd_test"])");

    // The sampling rounds' voltages, as the status document has them.
    const auto status = daemon.curl("/api/status");
    ASSERT_EQ(status.exitStatus, 0);
    const json::object statusDoc = json::parse(status.out).as_object();
    for (const auto& [object, name] : channels) {
        SCOPED_TRACE(object);
        const double expected = statusDoc.at(object).to_number<double>();
        const auto sameVoltage = [expected](const std::string& payload) {
            boost::system::error_code failed;
            const json::value v = json::parse(payload, failed);
            return !failed && v.is_number() && v.to_number<double>() == expected;
        };
        EXPECT_TRUE(client.waitFor(kPrefix + "/voltage/" + object, sameVoltage)) << status.out;
    }
    for (int id = 1; id <= 7; ++id) {
        SCOPED_TRACE(id);
        json::object doc = documentOn(client, discovery("switch", "relay_" + std::to_string(id)));
        EXPECT_EQ(text(doc, "command_topic"), command(id));
        EXPECT_EQ(text(doc, "state_topic"), state(id));
        EXPECT_EQ(json::serialize(doc["device"].at("identifiers")), deviceIds);
        EXPECT_TRUE(client.waitFor(state(id), "OFF"));
    }
    json::object reserve = documentOn(client, discovery("binary_sensor", "relay_8"));
    EXPECT_EQ(text(reserve, "name"), "Reserve");
    EXPECT_FALSE(reserve.contains("command_topic"));
    EXPECT_TRUE(client.waitFor(state(8), "OFF"));
    {
        // Kept by the broker for whoever comes later.
        Client late(broker, {"homeassistant/#"});
        EXPECT_TRUE(
            late.waitFor(discovery("binary_sensor", "relay_8"), [](const std::string& p) { return !p.empty(); }));
        for (const Message& m : late.messages()) EXPECT_TRUE(m.retained) << m.topic;
    }

    // A command switches the card through the toggle rules.
    client.publish(command(3), "ON");
    EXPECT_TRUE(client.waitFor(state(3), "ON"));
    EXPECT_TRUE(daemon.waitFor([&] { return latched(daemon).size() == 2; })) << daemon.stdoutText();
    EXPECT_EQ(latched(daemon).back(), "00000010");
    EXPECT_TRUE(daemon.waitForStdout(
        "[🔄] Exklusiv-Modus: Relais ID 3 aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n"));

    // The same state again does nothing; a payload that is no command gets
    // one line. Commands run in order, so the line comes after the no-op.
    client.publish(command(3), "ON");
    client.publish(command(3), "an");
    client.publish(command(3), "toggle");
    EXPECT_TRUE(daemon.waitForStdout("Befehl auf " + command(3) + " ignoriert: erwartet ON oder OFF\n"));
    EXPECT_EQ(latched(daemon).size(), 2u);

    // Commands to the reserve relay's topic are not even heard.
    client.publish(command(8), "ON");

    // A web toggle is published: relay 5 on, relay 3 off by exclusive mode.
    ASSERT_EQ(daemon.curl("/api/toggle?id=5").exitStatus, 0);
    EXPECT_TRUE(client.waitFor(state(5), "ON"));
    EXPECT_TRUE(client.waitFor(state(3), "OFF"));

    // The main switch, from MQTT.
    client.publish(command(1), "ON");
    EXPECT_TRUE(client.waitFor(state(1), "ON"));
    EXPECT_EQ(daemon.stdoutText().find("Reserve' (ID 8)"), std::string::npos);

    // The journal tells the commands from the web toggle; exclusive mode's
    // switch-off comes with the toggle that caused it.
    std::vector<std::string> journal;
    const json::value entries = json::parse(daemon.curl("/api/journal?limit=4").out).at("entries");
    for (const json::value& e : entries.as_array())
        journal.push_back(std::to_string(e.at("id").as_int64()) + (e.at("on").as_bool() ? " on " : " off ") +
                          std::string(e.at("cause").as_string()));
    EXPECT_EQ(journal, (std::vector<std::string>{"1 on mqtt", "3 off web", "5 on web", "3 on mqtt"}));

    // A clean stop leaves "offline".
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_TRUE(client.waitFor(kPrefix + "/availability", "offline"));
}

TEST_F(MqttTest, AReloadStartsRenewsAndEndsTheLink) {
    broker.start();
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    ASSERT_TRUE(client.connected()) << broker.log();
    auto reloadWith = [&](json::object config, int nth) {
        config["web_port"] = ":" + std::to_string(daemon.port());
        std::ofstream(daemon.workDir() / "config.json") << json::serialize(config);
        daemon.sendSignal(SIGHUP);
        return daemon.waitFor([&] {
            const std::string out = daemon.stdoutText();
            int seen = 0;
            for (size_t at = out.find("[✅] Konfiguration neu geladen."); at != std::string::npos;
                 at = out.find("[✅] Konfiguration neu geladen.", at + 1))
                ++seen;
            return seen >= nth;
        });
    };

    // Added by a reload, with a channel renamed in the same file.
    json::object config = withMqtt(daemon, broker).config;
    config["name_adc1_ch0"] = "Akku";
    ASSERT_TRUE(reloadWith(config, 1)) << daemon.stdoutText();
    ASSERT_TRUE(client.waitFor(kPrefix + "/availability", "online")) << daemon.stdoutText() << broker.log();
    auto named = [](const char* name) {
        return [name](const std::string& payload) {
            boost::system::error_code failed;
            const json::value v = json::parse(payload, failed);
            return !failed && v.is_object() && text(v.as_object(), "name") == name;
        };
    };
    EXPECT_TRUE(client.waitFor(discovery("sensor", "v1"), named("Akku")));

    // A renamed channel needs a new announcement: the link is renewed.
    config["name_adc1_ch0"] = "Batterie 2";
    ASSERT_TRUE(reloadWith(config, 2)) << daemon.stdoutText();
    EXPECT_TRUE(client.waitFor(discovery("sensor", "v1"), named("Batterie 2"))) << daemon.stdoutText();

    // Without "mqtt_broker" the link says goodbye and stays away.
    for (const char* key : {"mqtt_broker", "mqtt_user", "mqtt_password_file", "mqtt_ca_file", "mqtt_topic_prefix"})
        config.erase(key);
    ASSERT_TRUE(reloadWith(config, 3)) << daemon.stdoutText();
    EXPECT_TRUE(client.waitFor(kPrefix + "/availability", "offline")) << daemon.stdoutText();
    EXPECT_FALSE(daemon.exited());
}

TEST_F(MqttTest, BrokerAbsentAtStartAndRestartedLater) {
    DaemonOptions options = withMqtt(daemon, broker);
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Serving does not wait for the broker.
    CommandResult status = daemon.curl("/api/status");
    EXPECT_EQ(status.exitStatus, 0);
    EXPECT_NE(status.out.find("\"relais\""), std::string::npos);
    EXPECT_TRUE(daemon.waitForStdout("[⚠️] MQTT: keine Verbindung zu localhost:" + std::to_string(broker.port())))
        << daemon.stdoutText();
    // Without a connection the link takes no rounds: nobody reads the bus.
    const auto i2cReads = [&] { return eventsOf(daemon.trace(), "i2c").size(); };
    const std::size_t readsBefore = i2cReads();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(i2cReads(), readsBefore);

    broker.start();
    {
        Client client(broker, {kPrefix + "/#"});
        EXPECT_TRUE(client.waitFor(kPrefix + "/availability", "online", 30s)) << daemon.stdoutText();
        ASSERT_EQ(daemon.curl("/api/toggle?id=4").exitStatus, 0);
        EXPECT_TRUE(client.waitFor(state(4), "ON"));
    }

    // A fresh broker has nothing retained: the daemon publishes it all again.
    broker.stop();
    EXPECT_TRUE(
        daemon.waitForStdout("[⚠️] MQTT: Verbindung zu localhost:" + std::to_string(broker.port()) + " verloren"));
    broker.start();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    EXPECT_TRUE(client.waitFor(kPrefix + "/availability", "online", 30s)) << daemon.stdoutText();
    EXPECT_TRUE(client.waitFor(state(4), "ON"));
    EXPECT_TRUE(client.waitFor(discovery("switch", "relay_4"), [](const std::string& p) { return !p.empty(); }));
}

// Every message of `topic` that `client` saw, in order.
std::vector<std::string> payloadsOn(const Client& client, const std::string& topic) {
    std::vector<std::string> out;
    for (const Message& m : client.messages())
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

// The stop's switch-off goes out before "offline"; nothing went to the
// broker before its CONNACK, and a channel's payload has the converter's
// decimals (channel 5: factor 10, so 1.25 mV steps, three decimals).
TEST_F(MqttTest, TheStopsSwitchOffIsPublishedBeforeOffline) {
    broker.start();
    DaemonOptions options = withMqtt(daemon, broker);
    options.config["sample_interval_ms"] = 100;  // rounds race the connect, if anything does
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    ASSERT_TRUE(client.waitFor(kPrefix + "/availability", "online")) << daemon.stdoutText() << broker.log();
    EXPECT_TRUE(client.waitFor(kPrefix + "/voltage/v5", "12.5"));
    EXPECT_TRUE(client.waitFor(kPrefix + "/voltage/v5/availability", "online"));
    json::object v5 = documentOn(client, discovery("sensor", "v5"));
    EXPECT_EQ(json::serialize(v5["suggested_display_precision"]), "3");

    // The link is connected once and holds no place of the stream.
    const CommandResult metrics = daemon.curl("/metrics");
    for (const char* line : {"\nrelaisd_mqtt_connected 1\n", "\nrelaisd_mqtt_connects_total 1\n",
                             "\nrelaisd_mqtt_publish_failures_total 0\n", "\nrelaisd_event_stream_subscribers 0\n"})
        EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;

    client.publish(command(1), "ON");
    ASSERT_TRUE(client.waitFor(state(1), "ON"));
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    ASSERT_TRUE(client.waitFor(kPrefix + "/availability", "offline"));
    const std::vector<Message> seen = client.messages();
    std::size_t lastOff = seen.size();
    std::size_t offline = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].topic == state(1) && seen[i].payload == "OFF") lastOff = i;
        if (seen[i].topic == kPrefix + "/availability" && seen[i].payload == "offline") offline = i;
    }
    ASSERT_LT(lastOff, seen.size()) << "the switch-off was never published";
    EXPECT_LT(lastOff, offline);
    EXPECT_EQ(payloadsOn(client, state(1)).back(), "OFF");

    // A later subscriber reads the retained truth: off.
    Client late(broker, {state(1)});
    EXPECT_TRUE(late.waitFor(state(1), "OFF"));

    const std::string log = broker.log();
    EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
    const std::size_t connack = log.find("Sending CONNACK to relaisd_test");
    const std::size_t firstPublish = log.find("Received PUBLISH from relaisd_test");
    ASSERT_NE(connack, std::string::npos) << log;
    EXPECT_LT(connack, firstPublish) << log;
}

// A failing bus: each channel is marked unavailable and its retained value
// deleted, never published as 0; the history has gaps, the stream says
// which readings failed, and the log has two lines for the whole run.
TEST_F(MqttTest, AFailedBusIsUnavailableNeverZero) {
    broker.start();
    daemon.start(withMqtt(daemon, broker));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {kPrefix + "/#"});
    ASSERT_TRUE(client.waitFor(kPrefix + "/voltage/v1/availability", "online")) << daemon.stdoutText();
    ASSERT_TRUE(client.waitFor(kPrefix + "/voltage/v1", "1"));

    daemon.control("fault 1 eio");
    for (int ch = 1; ch <= 5; ++ch) {
        const std::string topic = kPrefix + "/voltage/v" + std::to_string(ch);
        SCOPED_TRACE(topic);
        EXPECT_TRUE(client.waitFor(topic + "/availability", "offline"));
        EXPECT_TRUE(client.waitFor(topic, ""));
    }
    {
        // Nobody who comes now reads a number.
        Client late(broker, {kPrefix + "/voltage/#"});
        EXPECT_TRUE(late.waitFor(kPrefix + "/voltage/v3/availability", "offline"));
        for (const Message& m : late.messages())
            if (m.topic.find("/availability") == std::string::npos) ADD_FAILURE() << m.topic << ": " << m.payload;
    }
    // The stream: the status document keeps its 0, the readings event says why.
    const CommandResult events = daemon.curl("/api/events", {"-N", "--max-time", "3"});
    EXPECT_NE(events.out.find("\"v1\":0,"), std::string::npos) << events.out;
    EXPECT_NE(events.out.find("event: readings\ndata: {\"valid\":[false,false,false,false,false]}\n\n"),
              std::string::npos)
        << events.out;
    const CommandResult history = daemon.curl("/api/history");
    EXPECT_NE(history.out.find("null"), std::string::npos) << history.out;
    // A status request still prints its lines.
    const std::size_t readLinesBefore = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = daemon.stdoutText().find("Fehler beim Lesen von Kanal", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }();
    EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);
    EXPECT_TRUE(daemon.waitForStdout("Fehler beim Lesen von Kanal 4: "));

    daemon.control("fault 1 none");
    EXPECT_TRUE(client.waitFor(kPrefix + "/voltage/v1", "1"));
    EXPECT_TRUE(
        client.waitFor(kPrefix + "/voltage/v1/availability", [](const std::string& p) { return p == "online"; }));
    EXPECT_TRUE(daemon.waitForStdout("[✅] Abtastung: alle Kanäle werden wieder gelesen ("));
    for (const std::string& p : payloadsOn(client, kPrefix + "/voltage/v1")) EXPECT_NE(p, "0");

    // One line when the run began (the sampler's), the status request's
    // five, and the closing line: not five a round.
    const std::string out = daemon.stdoutText();
    std::size_t begins = 0;
    for (std::size_t at = 0; (at = out.find("[⚠️] Abtastung: ", at)) != std::string::npos; ++at) ++begins;
    EXPECT_EQ(begins, 1u) << out;
    EXPECT_LE(readLinesBefore, 1u) << out;
}

// Each row its own daemon and broker: the link never gets in, says why, and
// the daemon still serves and stops cleanly.
TEST(MqttRefused, NoConnectionWithoutTrust) {
    const struct {
        const char* name;
        bool otherCa;
        const char* password;
        const char* line;
    } rows[] = {
        {"certificate of another CA", true, kMqttPassword, "[⚠️] MQTT: keine Verbindung zu localhost:"},
        {"wrong password", false, "falsch", "[⚠️] MQTT: Broker localhost:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonRun daemon;
        Broker broker{daemon.scratchDir() / "broker"};
        broker.start();
        DaemonOptions options = withMqtt(daemon, broker);
        if (row.otherCa) {
            Broker other{daemon.scratchDir() / "other-ca"};
            options.config["mqtt_ca_file"] = other.caFile().string();
        }
        std::ofstream(daemon.scratchDir() / "mqtt-password") << row.password << "\n";
        daemon.start(options);
        ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
        EXPECT_TRUE(daemon.waitForStdout(row.line + std::to_string(broker.port()))) << daemon.stdoutText();
        EXPECT_EQ(daemon.curl("/api/status").exitStatus, 0);
        EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(), 0);
    }
}

// A guard is a "problem" binary sensor of the board's device, its state
// retained: OFF while armed, ON once tripped, OFF again after the release.
TEST_F(MqttTest, AGuardIsAProblemSensor) {
    broker.start();
    DaemonOptions options = withMqtt(daemon, broker);
    options.config["sample_interval_ms"] = 100;
    options.config["guards"] = json::array{json::object{{"name", "Tief/Batterie"},
                                                        {"channel", "adc1_ch0"},
                                                        {"below", 0.5},
                                                        {"for_s", 0.3},
                                                        {"release", 0.8},
                                                        {"release_for_s", 0.3},
                                                        {"id", 3},
                                                        {"action", "off"}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    ASSERT_TRUE(client.connected()) << broker.log();
    const std::string topic = kPrefix + "/guard/guard_Tief_Batterie/state";
    json::object doc = documentOn(client, discovery("binary_sensor", "guard_Tief_Batterie"));
    EXPECT_EQ(text(doc, "name"), "Tief/Batterie");
    EXPECT_EQ(text(doc, "device_class"), "problem");
    EXPECT_EQ(text(doc, "unique_id"), "relaisd_test_guard_Tief_Batterie");
    EXPECT_EQ(text(doc, "state_topic"), topic);
    EXPECT_EQ(text(doc, "availability_topic"), kPrefix + "/availability");
    EXPECT_EQ(json::serialize(doc["device"].at("identifiers")), R"(["relaisd_test"])");
    EXPECT_TRUE(client.waitFor(topic, "OFF"));

    daemon.control("set 1 72 0 0.3");
    EXPECT_TRUE(client.waitFor(topic, "ON")) << daemon.stdoutText();
    {
        Client late(broker, {topic});  // kept by the broker
        EXPECT_TRUE(late.waitFor(topic, "ON"));
    }
    daemon.control("set 1 72 0 1.0");
    auto states = [&] {
        std::vector<std::string> seen;
        for (const Message& m : client.messages())
            if (m.topic == topic) seen.push_back(m.payload);
        return seen;
    };
    EXPECT_TRUE(daemon.waitFor([&] { return states().size() == 3; })) << daemon.stdoutText();
    EXPECT_EQ(states(), (std::vector<std::string>{"OFF", "ON", "OFF"}));
}

// A reload that renames the guard: the new link announces it with its
// state, and the entity and retained state of the old name are deleted.
TEST_F(MqttTest, AReloadAnnouncesNewGuardsAndDeletesRemovedOnes) {
    broker.start();
    DaemonOptions options = withMqtt(daemon, broker);
    options.config["sample_interval_ms"] = 100;
    json::object guard{
        {"name", "Tief/Batterie"}, {"channel", "adc1_ch0"}, {"below", 0.5}, {"for_s", 0.3}, {"release", 0.8}, {"id", 3},
        {"action", "off"}};
    options.config["guards"] = json::array{guard};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Client client(broker, {"homeassistant/#", kPrefix + "/#"});
    ASSERT_TRUE(client.connected()) << broker.log();
    const std::string oldState = kPrefix + "/guard/guard_Tief_Batterie/state";
    ASSERT_TRUE(client.waitFor(oldState, "OFF"));

    guard["name"] = "Tief";
    options.config["guards"] = json::array{guard};
    options.config["web_port"] = ":" + std::to_string(daemon.port());
    std::ofstream(daemon.workDir() / "config.json") << json::serialize(options.config);
    daemon.sendSignal(SIGHUP);
    ASSERT_TRUE(daemon.waitForStdout("[🛡️] Wächter neu geladen: 1 neu, 1 entfernt\n")) << daemon.stdoutText();
    EXPECT_EQ(text(documentOn(client, discovery("binary_sensor", "guard_Tief")), "name"), "Tief");
    EXPECT_TRUE(client.waitFor(kPrefix + "/guard/guard_Tief/state", "OFF"));
    EXPECT_TRUE(client.waitFor(discovery("binary_sensor", "guard_Tief_Batterie"), ""));
    EXPECT_TRUE(client.waitFor(oldState, ""));
    {
        Client late(broker, {"homeassistant/#", kPrefix + "/#"});  // what the broker keeps
        ASSERT_TRUE(late.waitFor(kPrefix + "/guard/guard_Tief/state", "OFF"));
        for (const Message& m : late.messages())
            EXPECT_EQ(m.topic.find("guard_Tief_Batterie"), std::string::npos) << m.topic << " " << m.payload;
    }
}

}  // namespace
}  // namespace relaisd::e2e
