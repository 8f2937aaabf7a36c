// The Home Assistant discovery documents: topics, kinds and members, and
// which relays get an entity.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "mqtt/discovery.h"

namespace relaisd {
namespace {

namespace json = boost::json;

// Fixed settings from which every expected topic below is built: the discovery prefix, then the
// kind, then the node id, then the object id, then "config"; the topic prefix starts each state,
// command and availability topic.
MqttSettings settings() {
    MqttSettings s;
    s.prefix = "relaisd/board1";
    s.discoveryPrefix = "homeassistant";
    s.nodeId = "relaisd_board1";
    s.hostname = "board1";
    return s;
}

TEST(Discovery, OneDeviceWithSensorsSwitchesAndReadOnlyReserve) {
    // One name per channel: the empty second name must fall back to "Kanal 2", and "Last <&>"
    // checks that markup characters reach the document unchanged.
    const std::vector<std::string> names = {"Batterie", "", "Last <&>", "Netz", "Generator"};
    // Id 3 appears twice and only its first entry ("Licht") may give documents; id 8 must come out
    // as a read-only binary sensor; id -2 with no name must get "Relais -2" and keep the minus
    // sign in its topic.
    const std::vector<RelaisData> relays = {{1, "Hauptschalter", true},
                                            {3, "Licht", false},
                                            {8, "Netzreserve", false},
                                            {3, "zweiter Eintrag", true},
                                            {-2, "", false}};
    std::map<std::string, std::string> docs;
    // The third argument holds each channel's display precision (v1 4, v2 3, v5 0, checked below);
    // "1.2.3" must come back as the device's sw_version.
    for (const MqttMessage& m : discoveryMessages(settings(), names, {4, 3, 4, 4, 0}, relays, "1.2.3")) {
        // Each topic may come only once, so the duplicate id 3 must not add a second document.
        EXPECT_FALSE(docs.contains(m.topic)) << m.topic;
        docs[m.topic] = m.payload;
    }

    const std::string base = "homeassistant/";
    // Worked count: 5 channel documents, plus 2 for each of relays 1, 3, 8 and -2: the filled
    // document of its kind and an empty payload on the other kind's topic, giving 13.
    EXPECT_EQ(docs.size(), 5u + 2u * 4u);  // five channels; four distinct relays, each with its other kind emptied
    // Compared as exact text, so the key order matters; the identifier is the node id and the name
    // is "relaisd " plus the host name.
    const std::string device = R"({"identifiers":["relaisd_board1"],"name":"relaisd board1","manufacturer":"relaisd",)"
                               R"("model":"ADS1115 / Abacom USB-Relaiskarte","sw_version":"1.2.3"})";
    // A channel lists two availability topics with mode "all", so Home Assistant shows it
    // available only while both the daemon and that channel report online.
    EXPECT_EQ(
        docs[base + "sensor/relaisd_board1/v1/config"],
        R"({"name":"Batterie","unique_id":"relaisd_board1_v1","availability":[{"topic":"relaisd/board1/availability"},)"
        R"({"topic":"relaisd/board1/voltage/v1/availability"}],"availability_mode":"all",)"
        R"("state_topic":"relaisd/board1/voltage/v1","device_class":"voltage","unit_of_measurement":"V",)"
        R"("state_class":"measurement","suggested_display_precision":4,"device":)" +
            device + "}");
    // A switch has a single availability topic, and its state and command topics sit under the
    // prefix at relay/<id>/state and relay/<id>/set.
    EXPECT_EQ(
        docs[base + "switch/relaisd_board1/relay_3/config"],
        R"({"name":"Licht","unique_id":"relaisd_board1_relay_3","availability_topic":"relaisd/board1/availability",)"
        R"("state_topic":"relaisd/board1/relay/3/state","command_topic":"relaisd/board1/relay/3/set",)"
        R"("payload_on":"ON","payload_off":"OFF","state_on":"ON","state_off":"OFF","device":)" +
            device + "}");

    struct Expect {
        std::string topic;
        // The flag says whether the document must carry a command topic, which tells a switch from
        // a binary sensor.
        std::string name;  // empty: an empty document
        bool command = false;
    };
    // Relay 1 is a switch, so its binary_sensor topic gets the empty payload; relay 8 is the
    // reverse; the second id 3 entry leaves relay 3's binary_sensor empty too.
    const Expect expected[] = {
        {"sensor/relaisd_board1/v2/config", "Kanal 2"},
        {"sensor/relaisd_board1/v3/config", "Last <&>"},
        {"switch/relaisd_board1/relay_1/config", "Hauptschalter", true},
        {"binary_sensor/relaisd_board1/relay_1/config", ""},
        {"binary_sensor/relaisd_board1/relay_8/config", "Netzreserve"},
        {"switch/relaisd_board1/relay_8/config", ""},
        {"switch/relaisd_board1/relay_-2/config", "Relais -2", true},
        {"binary_sensor/relaisd_board1/relay_3/config", ""},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.topic);
        ASSERT_TRUE(docs.contains(base + e.topic));
        const std::string& payload = docs[base + e.topic];
        if (e.name.empty()) {
            EXPECT_EQ(payload, "");
            continue;
        }
        // Only non-empty payloads are parsed; the device object is serialized again and must match
        // the expected text byte for byte.
        json::object doc = json::parse(payload).as_object();
        EXPECT_EQ(doc.at("name").as_string(), e.name);
        EXPECT_EQ(doc.contains("command_topic"), e.command);
        EXPECT_EQ(json::serialize(doc.at("device")), device);
    }
    // The precision comes from the channel's slot in the precision list: 3 for v2, 0 for v5.
    EXPECT_EQ(json::parse(docs[base + "sensor/relaisd_board1/v2/config"]).at("suggested_display_precision"), 3);
    EXPECT_EQ(json::parse(docs[base + "sensor/relaisd_board1/v5/config"]).at("suggested_display_precision"), 0);
}

// A guard is a "problem" binary sensor of the same device; names that are
// no safe topic level, or that would give one id twice, still give one each.
TEST(Discovery, EveryGuardIsAProblemSensor) {
    // Each byte outside the safe set becomes "_", so the two-byte "Ü" turns into "__", and "/", "
    // ", "#" and "+" give one "_" each; a repeated id gets "_2", then "_3", in list order.
    EXPECT_EQ(guardObjectIds({"Tiefentladung", "Über/Last #1", "Über+Last_#1", "a b", "a_b", "a+b"}),
              (std::vector<std::string>{"guard_Tiefentladung", "guard___ber_Last__1", "guard___ber_Last__1_2",
                                        "guard_a_b", "guard_a_b_2", "guard_a_b_3"}));
    std::map<std::string, std::string> docs;
    // No channel names, all precisions zero and no relays, so only the 5 channel documents and one
    // document for each of the 2 guards are expected.
    for (const MqttMessage& m :
         discoveryMessages(settings(), {}, {0, 0, 0, 0, 0}, {}, "1.2.3", {"Tiefentladung", "Last \"hoch\""}))
        docs[m.topic] = m.payload;
    EXPECT_EQ(docs.size(), 5u + 2u);
    // The guard's state topic is built from its object id, not from its name.
    EXPECT_EQ(docs["homeassistant/binary_sensor/relaisd_board1/guard_Tiefentladung/config"],
              R"({"name":"Tiefentladung","unique_id":"relaisd_board1_guard_Tiefentladung",)"
              R"("availability_topic":"relaisd/board1/availability",)"
              R"("state_topic":"relaisd/board1/guard/guard_Tiefentladung/state","device_class":"problem",)"
              R"("payload_on":"ON","payload_off":"OFF","device":{"identifiers":["relaisd_board1"],)"
              R"("name":"relaisd board1","manufacturer":"relaisd","model":"ADS1115 / Abacom USB-Relaiskarte",)"
              R"("sw_version":"1.2.3"}})");
    // The space and both quotes each become "_", giving the object id "guard_Last__hoch_", while
    // the name keeps its quotes, escaped in the JSON.
    json::object second =
        json::parse(docs["homeassistant/binary_sensor/relaisd_board1/guard_Last__hoch_/config"]).as_object();
    EXPECT_EQ(second.at("name").as_string(), "Last \"hoch\"");
    EXPECT_EQ(second.at("state_topic").as_string(), "relaisd/board1/guard/guard_Last__hoch_/state");
}

// After a reload: the ids the old list had and the new one does not are
// deleted, document and state; ids follow the whole list, "_2" included.
TEST(Discovery, GuardsGoneAfterAReloadAreDeleted) {
    std::vector<std::string> topics;
    // Old ids are guard_a_b, guard_a_b_2 and guard_Tief, new ones guard_a_b and guard_Tief, so
    // only guard_a_b_2 goes, although the name "a_b" stayed and "a b" left; its config topic comes
    // first, then its state topic.
    for (const MqttMessage& m : removedGuardMessages(settings(), {"a b", "a_b", "Tief"}, {"a_b", "Tief"})) {
        topics.push_back(m.topic);
        EXPECT_EQ(m.payload, "") << m.topic;
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"homeassistant/binary_sensor/relaisd_board1/guard_a_b_2/config",
                                                "relaisd/board1/guard/guard_a_b_2/state"}));
    // An empty old list has nothing to delete, whatever the new one holds.
    EXPECT_TRUE(removedGuardMessages(settings(), {}, {"Tief"}).empty());
}

}  // namespace
}  // namespace relaisd
