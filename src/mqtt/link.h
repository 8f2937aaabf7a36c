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
#include "mqtt/settings.h"
#include "relays/relais_data.h"

namespace relaisd {

struct MqttHooks {
    std::function<std::vector<RelaisData>()> relays;  // a snapshot of the relay table
    std::function<void(int32_t, bool)> setRelay;      // the toggle rules, when the state differs
    std::function<void()> relaysSwitched;             // after a command ran (the web side's live view)
    std::function<void(std::string_view)> print;      // progress and warning lines
    // The newest sampling round's voltages, if a new one is there; called
    // by the worker after mqttVoltagesWaiting.
    std::function<std::optional<std::array<double, 5>>()> takeVoltages;
    std::vector<std::string> channelNames;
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
// A sampling round is waiting: the worker takes it (takeVoltages) and
// publishes it. Only posts, so it may be called under the sampler's lock.
void mqttVoltagesWaiting(MqttLink& link);

// "offline" (retained) and a clean disconnect, waiting at most `limit`;
// without a connection it returns at once, and threads started later stop. The broker publishes the same
// "offline" as the last will when the connection ends any other way.
void stopMqtt(const std::shared_ptr<MqttLink>& link, std::chrono::milliseconds limit);

}  // namespace relaisd
