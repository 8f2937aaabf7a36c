#include "web/live_data.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "http/latency_probe.h"
#include "web/server.h"
#include "web/status_json.h"

namespace relaisd {

namespace {

constexpr std::size_t kJournalEventEntries = 10;

// A missing reading is NaN there, which the history keeps as a gap.
void recordInHistory(const Server& server, const VoltageReadings& volts) {
    if (!server.live || !server.live->history) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    ChannelValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = volts[i].value_or(std::nan(""));
    server.live->history->record(now.count(), values);
}

// The rest of the document around voltages already read, in the order the
// status route reads them (version first, names and relays after). The
// document's rule for a failed read: 0.
StatusResponse documentWith(const Server& server, std::pair<std::string, std::string> version,
                            const VoltageReadings& volts) {
    StatusResponse doc;
    doc.V1 = volts[0].value_or(0);
    doc.V2 = volts[1].value_or(0);
    doc.V3 = volts[2].value_or(0);
    doc.V4 = volts[3].value_or(0);
    doc.V5 = volts[4].value_or(0);
    doc.Names = server.getNamesFunc();
    doc.Relais = server.getRelais();
    doc.Version = std::move(version.first);
    doc.BuildDate = std::move(version.second);
    return doc;
}

}  // namespace

void LatestRound::note(const VoltageReadings& round) {
    std::lock_guard hold(mutex);
    endedAt = std::chrono::steady_clock::now();
    readings = round;
}

std::optional<VoltageReadings> LatestRound::youngerThan(std::chrono::milliseconds age) {
    std::lock_guard hold(mutex);
    if (!readings || std::chrono::steady_clock::now() - endedAt >= age) return std::nullopt;
    return readings;
}

StatusReading readStatus(const Server& server) {
    auto version = server.versionFunc();
    StatusReading reading;
    latencyProbe(Probe::readsStarted);
    // The same reads and lines as through readVoltFunc, but a failure stays
    // known instead of becoming a reading of 0.
    reading.readings = readVoltages(server);
    latencyProbe(Probe::readsDone);
    reading.document = documentWith(server, std::move(version), reading.readings);
    recordInHistory(server, finiteReadings(reading.readings));
    return reading;
}

StatusResponse readStatusDocument(const Server& server) { return readStatus(server).document; }

VoltageReadings readVoltages(const Server& server) {
    if (server.voltageRound) return server.voltageRound();
    VoltageReadings volts;
    for (std::size_t channel = 0; channel < volts.size(); ++channel)
        volts[channel] = server.readVoltFunc(static_cast<int>(channel));
    return volts;
}

VoltageReadings latestOrFreshVoltages(const Server& server) {
    if (server.live && server.live->latestRound) {
        if (auto latest = server.live->latestRound->youngerThan(server.live->interval.load())) return *latest;
    }
    return readVoltages(server);
}

void publishRelayChange(const Server& server) {
    if (!server.live || !server.live->feed) return;
    server.live->feed->noteToggle();
    const uint64_t basis = server.live->feed->toggles();
    StatusReading status = readStatus(server);
    Result<std::string> body = encodeStatusDocument(status.document);
    if (body) server.live->feed->publish(*body, status.readings, basis);
}

void setSampleInterval(LiveData& live, std::chrono::milliseconds interval) {
    if (live.history) live.history->setInterval(interval.count());
    live.interval = interval;
    if (live.feed) live.feed->setInterval(interval);
}

void publishAutomationChange(const Server& server) {
    if (!server.live || !server.live->feed || !server.automationJson) return;
    server.live->feed->publishSnapshot("guards", server.automationJson());
}

void publishJournalChange(const Server& server) {
    if (!server.live || !server.live->feed || !server.journalJson) return;
    std::string document = server.journalJson(kJournalEventEntries);
    if (document == "{\"entries\":[]}\n") return;  // nothing to show: the stream stays as without a journal
    server.live->feed->publishSnapshot("journal", document);
}

std::shared_ptr<LiveData> makeLiveData(const Server& server, std::chrono::milliseconds interval,
                                       std::shared_ptr<History> history) {
    auto live = std::make_shared<LiveData>();
    live->history = std::move(history);
    live->latestRound = std::make_shared<LatestRound>();
    live->interval = interval;
    // The round works on a copy of the callbacks that sees only the history,
    // so the feed does not keep itself alive through the server.
    Server reader = server;
    reader.live = std::make_shared<LiveData>();
    reader.live->history = live->history;
    LiveFeedSettings settings;
    settings.interval = interval;
    live->feed = std::make_shared<LiveFeed>(settings, [reader, latest = live->latestRound]() -> RoundOutcome {
        auto version = reader.versionFunc();
        const VoltageReadings volts = reader.samplerRound ? reader.samplerRound() : readVoltages(reader);
        latest->note(volts);
        StatusResponse doc = documentWith(reader, std::move(version), volts);
        recordInHistory(reader, finiteReadings(volts));
        RoundOutcome outcome{volts, std::nullopt};
        // A reading that is not finite: no event this round.
        if (Result<std::string> body = encodeStatusDocument(doc)) outcome.document = std::move(*body);
        return outcome;
    });
    return live;
}

}  // namespace relaisd
