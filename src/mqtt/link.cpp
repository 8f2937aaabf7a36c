#include "mqtt/link.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/discovery.h"
#include "mqtt/topics.h"
#include "mqtt/voltage_payload.h"
#include "relays/switching.h"

namespace relaisd {

namespace {

struct Command {
    std::string topic;
    std::string payload;
    bool retained = false;
};

constexpr int kKeepAliveSeconds = 30;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(60);
constexpr auto kBadCommandQuiet = std::chrono::seconds(10);

}  // namespace

struct MqttLink {
    MqttSettings settings;
    MqttHooks hooks;
    mosquitto* client = nullptr;
    std::map<std::string, int32_t> commandTopics;  // switchable relays only

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by `lock`: what the worker has to do.
    bool connectedEvent = false;
    bool connectionChanged = false;  // listen to the rounds, or stop listening
    bool relaysDirty = false;
    bool guardsDirty = false;
    std::optional<VoltageReadings> roundWaiting;  // the newest round not published yet
    std::deque<Command> commands;
    bool stopping = false;
    // Guarded by `lock`: the connection as the callbacks saw it, and the
    // stop's progress.
    bool connected = false;
    bool refusalSaid = false;             // the refusal's line stands for the disconnect that follows
    bool wasUp = false;                   // connected since the network thread's last (re)start
    std::string lastError;                // libmosquitto's last error line
    int offlineMid = -1;                  // known once the publish call returned
    bool offlineSent = false;             // the stop's publishes are done (offlineMid -1: it failed)
    std::vector<int> ackedWhileStopping;  // the acknowledgement may come first
    bool disconnected = false;

    // Every publish holds this: once the stop has closed it, no publish of
    // the worker can follow the stop's last words.
    std::mutex sendLock;
    bool sendingClosed = false;  // guarded by sendLock
    bool failureSaid = false;    // guarded by sendLock: one line per connection

    // For /metrics.
    std::atomic<bool> up{false};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> failedPublishes{0};

    // The worker's own.
    std::map<int32_t, bool> publishedStates;
    std::vector<std::string> guardIds;            // set at the start, in the guards' order
    std::map<std::string, bool> publishedGuards;  // by object id
    std::shared_ptr<RoundListener> rounds;        // held only while connected
    std::array<SentVoltage, 5> sentVolts{};
    std::array<int, 5> decimals{};
    std::chrono::steady_clock::time_point lastBadCommandLine{};
    unsigned quietBadCommands = 0;
};

namespace {

std::string where(const MqttSettings& s) {
    return (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

// With sendLock held. Only on a connection that is up: a packet sent while
// the CONNECT is still on its way can reach the broker first, which then
// drops the connection as a protocol error. A publish that fails is said
// once per connection and counted.
bool sendHeld(MqttLink& link, const std::string& topic, const std::string& payload, int qos, bool retain,
              int* mid = nullptr) {
    {
        std::lock_guard guard(link.lock);
        if (!link.connected) return false;
    }
    const int rc = mosquitto_publish(link.client, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    ++link.failedPublishes;
    if (!std::exchange(link.failureSaid, true))
        link.hooks.print("[⚠️] MQTT: Veröffentlichen auf " + topic + " fehlgeschlagen: " + mosquitto_strerror(rc) +
                         " (weitere Fehler bis zur nächsten Verbindung nur gezählt)\n");
    return false;
}

// The worker's publish: nothing once the stop has begun.
bool publish(MqttLink& link, const std::string& topic, const std::string& payload, int qos, bool retain) {
    std::lock_guard guard(link.sendLock);
    if (link.sendingClosed) return false;
    return sendHeld(link, topic, payload, qos, retain);
}

void onConnect(mosquitto*, void* user, int rc) {
    auto& link = *static_cast<MqttLink*>(user);
    if (rc != 0) {
        {
            std::lock_guard guard(link.lock);
            link.refusalSaid = true;
        }
        link.hooks.print("[⚠️] MQTT: Broker " + where(link.settings) +
                         " lehnt die Verbindung ab: " + mosquitto_connack_string(rc) + "\n");
        return;
    }
    {
        std::lock_guard guard(link.lock);
        link.connected = true;
        link.wasUp = true;
        link.connectedEvent = true;
        link.connectionChanged = true;
    }
    {
        std::lock_guard guard(link.sendLock);
        link.failureSaid = false;
    }
    link.up = true;
    ++link.connects;
    link.wake.notify_all();
}

// libmosquitto says why a TLS handshake failed only here.
void onLog(mosquitto*, void* user, int level, const char* text) {
    if (level != MOSQ_LOG_ERR) return;
    auto& link = *static_cast<MqttLink*>(user);
    std::lock_guard guard(link.lock);
    link.lastError = text;
}

void onDisconnect(mosquitto*, void* user, int rc) {
    auto& link = *static_cast<MqttLink*>(user);
    bool wasConnected = false;
    bool refusalSaid = false;
    {
        std::lock_guard guard(link.lock);
        wasConnected = link.connected;
        refusalSaid = std::exchange(link.refusalSaid, false);
        link.connected = false;
        link.connectionChanged = true;
        link.disconnected = true;
    }
    link.up = false;
    link.wake.notify_all();
    if (rc == 0 || refusalSaid) return;
    link.hooks.print(wasConnected ? "[⚠️] MQTT: Verbindung zu " + where(link.settings) + " verloren (" +
                                        mosquitto_strerror(rc) + "), neuer Versuch mit wachsendem Abstand\n"
                                  : "[⚠️] MQTT: keine Verbindung zu " + where(link.settings) + ": " +
                                        mosquitto_strerror(rc) + ", neuer Versuch mit wachsendem Abstand\n");
}

void onPublish(mosquitto*, void* user, int mid) {
    auto& link = *static_cast<MqttLink*>(user);
    {
        std::lock_guard guard(link.lock);
        if (!link.stopping) return;
        link.ackedWhileStopping.push_back(mid);
    }
    link.wake.notify_all();
}

void onMessage(mosquitto*, void* user, const mosquitto_message* message) {
    auto& link = *static_cast<MqttLink*>(user);
    Command c{message->topic,
              std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
              message->retain};
    {
        std::lock_guard guard(link.lock);
        if (link.commands.size() >= 64) return;  // a flood waits for nothing: the newest are dropped
        link.commands.push_back(std::move(c));
    }
    link.wake.notify_all();
}

Status setUp(MqttLink& link) {
    const MqttSettings& s = link.settings;
    link.client = mosquitto_new(s.nodeId.c_str(), true, &link);
    if (!link.client) return makeError("mosquitto_new: " + std::string(std::strerror(errno)));
    const std::string offline = kPayloadOffline;
    mosquitto_will_set(link.client, availabilityTopic(s.prefix).c_str(), static_cast<int>(offline.size()),
                       offline.data(), 1, true);
    if (!s.user.empty())
        mosquitto_username_pw_set(link.client, s.user.c_str(), s.password ? s.password->c_str() : nullptr);
    if (s.tls) {
        // The broker's certificate and its host name are checked: against the
        // configured CA file, else the system's store.
        int rc = mosquitto_tls_set(link.client, s.caFile.empty() ? nullptr : s.caFile.c_str(),
                                   s.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(link.client, 1, "tlsv1.2", nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(link.client, false);
        if (rc != MOSQ_ERR_SUCCESS) return makeError(std::string("TLS: ") + mosquitto_strerror(rc));
    }
    mosquitto_threaded_set(link.client, true);  // the worker publishes while our network thread loops
    mosquitto_reconnect_delay_set(link.client, 1, 60, true);
    mosquitto_log_callback_set(link.client, onLog);
    mosquitto_connect_callback_set(link.client, onConnect);
    mosquitto_disconnect_callback_set(link.client, onDisconnect);
    mosquitto_publish_callback_set(link.client, onPublish);
    mosquitto_message_callback_set(link.client, onMessage);
    return {};
}

// Our network thread: a blocking connect, then libmosquitto's loop, which
// reconnects by itself after most losses (waiting 1 s, doubling up to 60 s)
// but returns for good on a TLS error; then we try again here, after waits
// that grow the same way.
void runNetwork(const std::shared_ptr<MqttLink>& shared) {
    MqttLink& link = *shared;
    auto retry = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
    for (;;) {
        {
            std::lock_guard guard(link.lock);
            if (link.stopping) return;
            link.lastError.clear();
        }
        int rc = mosquitto_connect(link.client, link.settings.host.c_str(), link.settings.port, kKeepAliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_forever(link.client, -1, 1);
        std::string reason;
        {
            std::lock_guard guard(link.lock);
            if (link.stopping) return;
            link.connected = false;
            link.connectionChanged = true;
            if (std::exchange(link.wasUp, false)) retry = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
            reason = link.lastError.empty() ? mosquitto_strerror(rc) : link.lastError;
        }
        link.up = false;
        link.wake.notify_all();
        link.hooks.print("[⚠️] MQTT: keine Verbindung zu " + where(link.settings) + ": " + reason +
                         ", neuer Versuch in " + std::to_string(retry.count()) + " s\n");
        std::unique_lock guard(link.lock);
        if (link.wake.wait_for(guard, retry, [&] { return link.stopping; })) return;
        retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kLastRetry));
    }
}

// The rounded value a payload says.
double payloadValue(double volts, int decimals) {
    return std::strtod(voltagePayload(volts, decimals).c_str(), nullptr);
}

// Each channel whose value is due (voltage_payload.h). A channel without a
// reading is marked unavailable on its own availability topic and its
// retained value is deleted, so that nobody who comes later reads a stale
// number or a made-up 0.
void publishVolts(MqttLink& link, const VoltageReadings& volts) {
    const auto now = std::chrono::steady_clock::now();
    const std::string& prefix = link.settings.prefix;
    for (int ch = 0; ch < 5; ++ch) {
        const auto i = static_cast<std::size_t>(ch);
        std::optional<double> value;
        if (volts[i]) value = payloadValue(*volts[i], link.decimals[i]);
        SentVoltage& last = link.sentVolts[i];
        if (!voltageDue(last, value, link.settings.voltagePublishing, now)) continue;
        bool ok = false;
        if (value) {
            ok = publish(link, voltageTopic(prefix, ch), voltagePayload(*value, link.decimals[i]), 0, true);
            if (ok && !(last.sent && last.value))
                ok = publish(link, voltageAvailabilityTopic(prefix, ch), kPayloadOnline, 1, true);
        } else {
            ok = publish(link, voltageAvailabilityTopic(prefix, ch), kPayloadOffline, 1, true) &&
                 publish(link, voltageTopic(prefix, ch), "", 1, true);
        }
        if (ok) last = SentVoltage{true, value, now};
    }
}

// Publishes the states that differ from what was published last; `all`
// after a (re)connect.
void publishStates(MqttLink& link, bool all) {
    if (all) link.publishedStates.clear();
    for (const RelaisData& r : distinctRelays(link.hooks.relays())) {
        auto known = link.publishedStates.find(r.ID);
        if (known != link.publishedStates.end() && known->second == r.State) continue;
        // One that did not go out is tried again with the next change, and
        // all of them after the next connect.
        if (publish(link, relayStateTopic(link.settings.prefix, r.ID), r.State ? kPayloadOn : kPayloadOff, 1, true))
            link.publishedStates[r.ID] = r.State;
    }
}

// The same for the guards: a tripped guard is "ON" (a problem).
void publishGuards(MqttLink& link, bool all) {
    if (all) link.publishedGuards.clear();
    if (!link.hooks.guards) return;
    const std::vector<MqttGuard> guards = link.hooks.guards();
    for (std::size_t i = 0; i < guards.size() && i < link.guardIds.size(); ++i) {
        const std::string& id = link.guardIds[i];
        auto known = link.publishedGuards.find(id);
        if (known != link.publishedGuards.end() && known->second == guards[i].tripped) continue;
        if (publish(link, guardStateTopic(link.settings.prefix, id), guards[i].tripped ? kPayloadOn : kPayloadOff, 1,
                    true))
            link.publishedGuards[id] = guards[i].tripped;
    }
}

std::vector<std::string> guardNames(const MqttLink& link) {
    std::vector<std::string> names;
    if (link.hooks.guards)
        for (const MqttGuard& g : link.hooks.guards()) names.push_back(g.name);
    return names;
}

void onConnected(MqttLink& link) {
    link.hooks.print("[✅] MQTT: verbunden mit " + where(link.settings) + "\n");
    const std::vector<RelaisData> relays = link.hooks.relays();
    for (const auto& [topic, id] : link.commandTopics) {
        const int rc = mosquitto_subscribe(link.client, nullptr, topic.c_str(), 1);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            link.hooks.print("[⚠️] MQTT: Abonnieren von " + topic + " fehlgeschlagen: " + mosquitto_strerror(rc) +
                             "\n");
    }
    const std::vector<std::string> guards = guardNames(link);
    for (const MqttMessage& m :
         discoveryMessages(link.settings, link.hooks.channelNames, link.decimals, relays, link.hooks.version, guards))
        publish(link, m.topic, m.payload, 1, true);
    for (const MqttMessage& m : removedGuardMessages(link.settings, link.hooks.guardsBefore, guards))
        publish(link, m.topic, m.payload, 1, true);
    publishStates(link, true);
    publishGuards(link, true);
    // The voltages follow with the rounds, which the link takes from now on:
    // the first at once, each channel sent anew.
    link.sentVolts = {};
    publish(link, availabilityTopic(link.settings.prefix), kPayloadOnline, 1, true);
}

void badCommand(MqttLink& link, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (link.lastBadCommandLine != std::chrono::steady_clock::time_point{} &&
        now - link.lastBadCommandLine < kBadCommandQuiet) {
        ++link.quietBadCommands;
        return;
    }
    std::string more;
    if (link.quietBadCommands > 0)
        more = " (" + std::to_string(link.quietBadCommands) + " weitere seit der letzten Meldung)";
    link.lastBadCommandLine = now;
    link.quietBadCommands = 0;
    link.hooks.print("[⚠️] MQTT: " + line + more + "\n");
}

void runCommand(MqttLink& link, const Command& c) {
    auto found = link.commandTopics.find(c.topic);
    if (found == link.commandTopics.end()) return;
    if (c.retained) {
        // A stored command would switch again at every reconnect.
        badCommand(link, "gespeicherter (retained) Befehl auf " + c.topic + " ignoriert");
        return;
    }
    if (c.payload != kPayloadOn && c.payload != kPayloadOff) {
        badCommand(link, "Befehl auf " + c.topic + " ignoriert: erwartet ON oder OFF");
        return;
    }
    link.hooks.setRelay(found->second, c.payload == kPayloadOn);
    if (link.hooks.relaysSwitched) link.hooks.relaysSwitched();
}

void runWorker(const std::shared_ptr<MqttLink>& shared) {
    MqttLink& link = *shared;
    std::unique_lock guard(link.lock);
    for (;;) {
        link.wake.wait(guard, [&] {
            return link.stopping || link.connectedEvent || link.connectionChanged || link.relaysDirty ||
                   link.guardsDirty || link.roundWaiting || !link.commands.empty();
        });
        if (link.stopping) {
            // A link replaced by a reload must not keep the rounds going.
            guard.unlock();
            link.rounds.reset();
            return;
        }
        const bool connectedNow = std::exchange(link.connectedEvent, false);
        const bool connectionChanged = std::exchange(link.connectionChanged, false);
        const bool isConnected = link.connected;
        const bool dirty = std::exchange(link.relaysDirty, false);
        const bool guardsDirty = std::exchange(link.guardsDirty, false);
        std::optional<VoltageReadings> volts = std::exchange(link.roundWaiting, std::nullopt);
        std::deque<Command> commands = std::exchange(link.commands, {});
        guard.unlock();

        if (connectedNow) onConnected(link);
        // The rounds run for the link only while it can publish them. The
        // listener's call only hands over, so ending it here never waits long.
        if (connectionChanged && isConnected && !link.rounds && link.hooks.listen) {
            link.rounds = link.hooks.listen([&link](const VoltageReadings& round) {
                {
                    std::lock_guard hold(link.lock);
                    link.roundWaiting = round;
                }
                link.wake.notify_all();
            });
        } else if (connectionChanged && !isConnected) {
            link.rounds.reset();
        }
        for (const Command& c : commands) runCommand(link, c);
        if (!connectedNow && (dirty || !commands.empty())) publishStates(link, false);
        if (!connectedNow && guardsDirty) publishGuards(link, false);
        if (volts) publishVolts(link, *volts);

        guard.lock();
    }
}

}  // namespace

Result<std::shared_ptr<MqttLink>> makeMqttLink(MqttSettings settings) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    auto link = std::make_shared<MqttLink>();
    link->settings = std::move(settings);
    if (Status ready = setUp(*link); !ready) return ready.error();
    return link;
}

void startMqtt(const std::shared_ptr<MqttLink>& link, MqttHooks hooks) {
    link->hooks = std::move(hooks);
    for (std::size_t ch = 0; ch < link->decimals.size(); ++ch)
        link->decimals[ch] = displayDecimals(link->hooks.channelResolution[ch]);
    for (const RelaisData& r : distinctRelays(link->hooks.relays()))
        if (!isReserveProtected(r.Name)) link->commandTopics[relayCommandTopic(link->settings.prefix, r.ID)] = r.ID;
    link->guardIds = guardObjectIds(guardNames(*link));
    // Both live until the process ends, like the link they hold.
    std::thread([link] { runNetwork(link); }).detach();
    std::thread([link] { runWorker(link); }).detach();
}

void mqttRelaysChanged(MqttLink& link) {
    {
        std::lock_guard guard(link.lock);
        link.relaysDirty = true;
    }
    link.wake.notify_all();
}

void mqttGuardsChanged(MqttLink& link) {
    {
        std::lock_guard guard(link.lock);
        link.guardsDirty = true;
    }
    link.wake.notify_all();
}

void stopMqtt(const std::shared_ptr<MqttLink>& link, std::chrono::milliseconds limit,
              const std::vector<StoppedRelay>& changed) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard guard(link->lock);
        link->stopping = true;
        link->disconnected = false;
        if (!link->connected || !link->client) return;
    }
    link->wake.notify_all();
    // Publishing takes libmosquitto's own locks; a helper thread keeps even
    // that from holding the stop path beyond its limit. All of it goes out
    // in order on the one connection, so the acknowledgement of "offline"
    // means the states before it arrived too.
    std::thread([link, changed] {
        int mid = -1;
        {
            std::lock_guard guard(link->sendLock);
            link->sendingClosed = true;
            for (const StoppedRelay& r : changed)
                sendHeld(*link, relayStateTopic(link->settings.prefix, r.id), r.on ? kPayloadOn : kPayloadOff, 1, true);
            if (!sendHeld(*link, availabilityTopic(link->settings.prefix), kPayloadOffline, 1, true, &mid)) mid = -1;
        }
        {
            std::lock_guard guard(link->lock);
            link->offlineMid = mid;
            link->offlineSent = true;
        }
        link->wake.notify_all();
    }).detach();
    auto settled = [&] {
        const auto& a = link->ackedWhileStopping;
        return link->offlineSent &&
               (link->offlineMid < 0 || std::find(a.begin(), a.end(), link->offlineMid) != a.end());
    };
    std::unique_lock guard(link->lock);
    if (!link->wake.wait_until(guard, deadline, settled)) return;
    guard.unlock();
    std::thread([link] { mosquitto_disconnect(link->client); }).detach();
    guard.lock();
    link->wake.wait_until(guard, deadline, [&] { return link->disconnected; });
}

std::vector<MetricFamily> mqttMetrics(const MqttLink& link) {
    return {{"relaisd_mqtt_connected",
             "1 while the MQTT link is connected to its broker, else 0.",
             MetricType::Gauge,
             {{{}, link.up ? 1.0 : 0.0}}},
            {"relaisd_mqtt_connects_total",
             "Connections of the MQTT link accepted by the broker.",
             MetricType::Counter,
             {{{}, static_cast<double>(link.connects.load())}}},
            {"relaisd_mqtt_publish_failures_total",
             "Publishes the MQTT client refused (not counted: none while disconnected).",
             MetricType::Counter,
             {{{}, static_cast<double>(link.failedPublishes.load())}}}};
}

}  // namespace relaisd
