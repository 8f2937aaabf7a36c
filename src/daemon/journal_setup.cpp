#include "daemon/journal_setup.h"

#include "automation/guards.h"
#include "automation/pulses.h"
#include "automation/schedules.h"
#include "core/config.h"
#include "core/log.h"
#include "daemon/reload.h"
#include "journal/journal.h"
#include "journal/journal_json.h"
#include "journal/journal_worker.h"
#include "relays/switch_cause.h"
#include "web/live_data.h"

namespace relaisd {
namespace {

// The main switch's entry (the first with ID 1), if one is configured.
const RelaisConf* mainSwitchEntry() {
    for (const RelaisConf& r : config.Relais)
        if (r.ID == 1) return &r;
    return nullptr;
}

}  // namespace

bool switchesOnItsOwn(const Config& config) {
    if (!config.Guards.empty() || !config.Schedules.empty()) return true;
    for (const RelaisConf& r : config.Relais)
        if (r.PulseS > 0) return true;
    return false;
}

bool switchesOnItsOwnNow(const Running& running) {
    return (running.guards && !running.guards->view().empty()) || (running.pulses && running.pulses->any()) ||
           (running.schedules && running.schedules->view());
}

void openJournal(Running& running) {
    running.journal = std::make_shared<Journal>(JournalClock::now);
    std::string path;
    if (!config.StateDir.empty()) {
        path = journalFilePath(config.StateDir);
        loadJournalFile(path, *running.journal, printOut);
    }
    // Every relay was reset to off; the main switch's entry stands for the
    // start, one entry per start rather than one per relay.
    if (const RelaisConf* main = mainSwitchEntry()) running.journal->record(1, main->Name, false, startupCause());
    // After each burst of entries the stream's viewers get the newest, when
    // relays switch on their own; the worker starts after the server is set.
    auto tellViewers = [&running, onItsOwn = switchesOnItsOwn(config)] {
        if (running.server == nullptr) return;
        if (onItsOwn || switchesOnItsOwnNow(running)) publishJournalChange(*running.server);
    };
    running.journalWorker = std::make_unique<JournalWorker>(*running.journal, path, tellViewers, printOut);
}

void recordStop(Running& running) {
    if (!running.journal) return;
    if (const RelaisConf* main = mainSwitchEntry()) running.journal->record(1, main->Name, false, stopCause());
    running.journalWorker->saveNow();
}

std::function<std::string(std::size_t)> journalDocument(const std::shared_ptr<Journal>& journal) {
    return [journal](std::size_t limit) { return encodeJournalDocument(journal->newest(limit)); };
}

MetricFamily switchingsMetric(const Journal& journal) {
    MetricFamily family{"relaisd_relay_switchings_total",
                        "Changes of a relay's state since the start, by cause (as the journal records them).",
                        MetricType::Counter,
                        {}};
    const auto counts = journal.switchings();
    for (int i = 0; i < switchCauseKinds; ++i) {
        family.samples.push_back({{{"cause", std::string(switchCauseName(static_cast<SwitchCauseKind>(i)))}},
                                  static_cast<double>(counts[static_cast<std::size_t>(i)])});
    }
    return family;
}

}  // namespace relaisd
