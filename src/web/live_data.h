// The live data every viewer shares: the history of the voltages and the
// event stream with its sampler. Samples come from the sampler's rounds and
// from every status document.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "live/feed.h"
#include "live/history.h"
#include "live/voltage_readings.h"
#include "web/status_document.h"

namespace relaisd {

struct Server;

// The sampler's last round, kept for /metrics so that a scrape while the
// stream runs costs the bus nothing.
struct LatestRound {
    std::mutex mutex;
    std::chrono::steady_clock::time_point endedAt;
    std::optional<VoltageReadings> readings;

    void note(const VoltageReadings& round);
    // The round when it ended less than `age` ago, else nothing.
    std::optional<VoltageReadings> youngerThan(std::chrono::milliseconds age);
};

struct LiveData {
    std::shared_ptr<History> history;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<LatestRound> latestRound;
    // Read by requests on any thread while a reload changes it.
    std::atomic<std::chrono::milliseconds> interval{std::chrono::milliseconds(1000)};
};

// A status document and the readings behind it: a failed read is 0 in
// the document and nothing in `readings`.
struct StatusReading {
    StatusResponse document;
    VoltageReadings readings;
};

// A fresh status document through the server's callbacks (five readings,
// each under the hardware lock), its voltages added to the history.
StatusReading readStatus(const Server& server);
StatusResponse readStatusDocument(const Server& server);

// One fresh round of the five voltages: the server's voltageRound when set,
// else readVoltFunc for each channel.
VoltageReadings readVoltages(const Server& server);

// The sampler's round while it is younger than the sampling interval, else
// one fresh round.
VoltageReadings latestOrFreshVoltages(const Server& server);

// After relays were switched outside the toggle route: every subscriber
// gets a fresh status document at once, as after a toggle.
void publishRelayChange(const Server& server);

// A new sampling interval (a reload): the history, the interval a round
// stays fresh for and the sampler's pace, in that order, so the rounds at
// the new pace are kept at it. Subscribers and listeners stay.
void setSampleInterval(LiveData& live, std::chrono::milliseconds interval);

// After a guard tripped or released, or the next schedule changed: every
// subscriber gets the automation document (automationJson) as the
// "guards" event. Nothing without that slot.
void publishAutomationChange(const Server& server);

// After a journal entry was added: every subscriber gets the 10 newest
// (journalJson) as the "journal" event. Nothing without that slot, and
// nothing while the journal is empty.
void publishJournalChange(const Server& server);

// Live data on the server's callbacks; the sampler's round reads the same
// document as /api/status and writes the same bytes.
std::shared_ptr<LiveData> makeLiveData(const Server& server, std::chrono::milliseconds interval,
                                       std::shared_ptr<History> history);

}  // namespace relaisd
