// The journal's wiring: read back from the state directory, the entries
// of the start and the stop, its document for /api/journal and its
// counters for /metrics.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/metrics_text.h"

namespace relaisd {

struct Config;
struct Journal;
struct Running;

// Whether relays switch on their own ("guards", "schedules" or a
// "pulse_s"): only then do /metrics and the event stream show the journal's
// switchings, so that without those keys both stay as they always were.
// Read at startup; what a reload brings counts through switchesOnItsOwnNow.
bool switchesOnItsOwn(const Config& config);

// The same for the guards, pulse times and schedules in force.
bool switchesOnItsOwnNow(const Running& running);

// After the relay reset: the journal with the entries of the last runs
// (from "<state_dir>/journal.json" when "state_dir" is set; in memory
// only otherwise), then the start's entry: the main switch driven low.
// Its worker is made; stage 8 starts it once the server is set.
void openJournal(Running& running);

// The stop path's part, `mutex` held, after the main switch went off: its
// entry, then the file written before the process ends.
void recordStop(Running& running);

// The /api/journal slot of the server.
std::function<std::string(std::size_t)> journalDocument(const std::shared_ptr<Journal>& journal);

// relaisd_relay_switchings_total by cause, every cause listed.
MetricFamily switchingsMetric(const Journal& journal);

}  // namespace relaisd
