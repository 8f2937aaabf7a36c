// The MQTT link: a network thread of ours that connects and runs
// libmosquitto's loop (starting over with growing waits when it gives up),
// and a worker thread that does every publish and runs the commands.
// Callers elsewhere only enqueue, so neither the hardware lock nor the web
// server ever waits on the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "live/feed.h"
#include "mqtt/discovery.h"
#include "mqtt/settings.h"
#include "relays/relais_data.h"
#include "web/metrics_text.h"

namespace relaisd {

struct MqttHooks {
    std::function<std::vector<RelaisData>()> relays;  // a snapshot of the relay table
    std::function<void(int32_t, bool)> setRelay;      // the toggle rules, when the state differs
    std::function<void()> relaysSwitched;             // after a command ran (the web side's live view)
    std::function<void(std::string_view)> print;      // progress and warning lines
    // The sampler's rounds (LiveFeed::listen); the link listens only while
    // it is connected.
    std::function<std::shared_ptr<RoundListener>(std::function<void(const VoltageReadings&)>)> listen;
    std::vector<std::string> channelNames;
    // The guards in their fixed order with their state; unset: none.
    std::function<std::vector<MqttGuard>()> guards;
    // The guards' names of the link a reload replaced: the entities of
    // those gone are deleted at every connect.
    std::vector<std::string> guardsBefore;
    // Volts per converter step of each channel: its payloads' decimals.
    std::array<double, 5> channelResolution{};
    std::string version;
};

struct MqttLink;

// The link with its libmosquitto client set up (last will, login, TLS),
// not yet running: no thread, no connection.
Result<std::shared_ptr<MqttLink>> makeMqttLink(MqttSettings settings);
// Starts its two threads; returns at once, whatever the broker does. Call
// it after the stop signals are blocked, so the threads inherit the mask.
void startMqtt(const std::shared_ptr<MqttLink>& link, MqttHooks hooks);

// The relay table may have changed: the worker publishes what did.
void mqttRelaysChanged(MqttLink& link);

// A guard tripped or released: the worker publishes its state.
void mqttGuardsChanged(MqttLink& link);

// A relay state the stop path set (it holds the hardware lock, so the link
// cannot read the table then).
struct StoppedRelay {
    int32_t id = 0;
    bool on = false;
};

// The stop: the states the stop path changed, then "offline" (retained),
// then a clean disconnect, waiting at most `limit` in all. No publish of
// the worker goes out after them. Without a connection it returns at once,
// and threads started later stop. The broker publishes the same "offline"
// as the last will when the connection ends any other way.
void stopMqtt(const std::shared_ptr<MqttLink>& link, std::chrono::milliseconds limit,
              const std::vector<StoppedRelay>& changed);

// /metrics: whether the link is connected, and its connects and failed
// publishes so far.
std::vector<MetricFamily> mqttMetrics(const MqttLink& link);

}  // namespace relaisd
