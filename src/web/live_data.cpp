#include "web/live_data.h"

#include <chrono>

#include "web/latency_probe.h"
#include "web/server.h"
#include "web/status_json.h"

namespace relaisd {

StatusResponse readStatusDocument(const Server& server) {
    auto [version, buildDate] = server.versionFunc();
    StatusResponse doc;
    latencyProbe(Probe::readsStarted);
    doc.V1 = server.readVoltFunc(0);
    doc.V2 = server.readVoltFunc(1);
    doc.V3 = server.readVoltFunc(2);
    doc.V4 = server.readVoltFunc(3);
    doc.V5 = server.readVoltFunc(4);
    latencyProbe(Probe::readsDone);
    doc.Names = server.getNamesFunc();
    doc.Relais = server.getRelais();
    doc.Version = std::move(version);
    doc.BuildDate = std::move(buildDate);
    if (server.live && server.live->history) {
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        server.live->history->record(now.count(), {doc.V1, doc.V2, doc.V3, doc.V4, doc.V5});
    }
    return doc;
}

std::shared_ptr<LiveData> makeLiveData(const Server& server, std::chrono::milliseconds interval,
                                       std::shared_ptr<History> history) {
    auto live = std::make_shared<LiveData>();
    live->history = std::move(history);
    // The round works on a copy of the callbacks that sees only the history,
    // so the feed does not keep itself alive through the server.
    Server reader = server;
    reader.live = std::make_shared<LiveData>(LiveData{live->history, nullptr});
    LiveFeedSettings settings;
    settings.interval = interval;
    live->feed = std::make_shared<LiveFeed>(settings, [reader]() -> std::optional<std::string> {
        Result<std::string> body = encodeStatusDocument(readStatusDocument(reader));
        if (!body) return std::nullopt;  // a reading that is not finite: no event this round
        return std::move(*body);
    });
    return live;
}

}  // namespace relaisd
