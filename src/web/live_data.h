// The live data every viewer shares: the history of the voltages and the
// event stream with its sampler. Samples come from the sampler's rounds and
// from every status document.
#pragma once

#include <chrono>
#include <memory>

#include "live/feed.h"
#include "live/history.h"
#include "web/status_document.h"

namespace relaisd {

struct Server;

struct LiveData {
    std::shared_ptr<History> history;
    std::shared_ptr<LiveFeed> feed;
};

// A fresh status document through the server's callbacks (five readings,
// each under the hardware lock), its voltages added to the history.
StatusResponse readStatusDocument(const Server& server);

// Live data on the server's callbacks; the sampler's round reads the same
// document as /api/status and writes the same bytes.
std::shared_ptr<LiveData> makeLiveData(const Server& server, std::chrono::milliseconds interval,
                                       std::shared_ptr<History> history);

}  // namespace relaisd
