/*
 * Loads the journal's state file at startup and keeps it current from a background thread. run
 * waits on Journal::waitForChange, calls onAppend, then calls saveNow. saveNow does one write at a
 * time under saveLock_ and skips when changes() still equals the count the last write covered.
 * keepIn moves the file to another path and forces a fresh write. start takes the change count
 * before the thread runs, so earlier records such as a restore cause no onAppend call but are
 * covered by run's first saveNow.
 */
#include "journal/journal_worker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/file.h"
#include "journal/journal_json.h"

namespace relaisd {
namespace {

// Ours stays below 400 KiB (1000 entries); a larger file is not ours and
// is not read into memory.
constexpr off_t kLargestFile = 4 * 1024 * 1024;

}  // namespace

void loadJournalFile(const std::string& path, Journal& journal, const std::function<void(std::string_view)>& print) {
    struct stat info {};
    // A missing file returns without a message. Any other stat failure prints its errno text.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            print("[⚠️] Journaldatei " + path + " nicht lesbar, Journal beginnt leer: " + std::strerror(errno) +
                  "\n");
        return;
    }
    // This starts as an error, so a file that is not regular or is larger than kLargestFile falls
    // through to the "unusable" message.
    Result<std::vector<JournalEntry>> entries = makeError("keine Journaldatei");
    if (S_ISREG(info.st_mode) && info.st_size <= kLargestFile) {
        Result<std::string> content = readWholeFile(path);
        if (!content) {
            print("[⚠️] Journaldatei " + path + " nicht lesbar, Journal beginnt leer: " + content.error().text +
                  "\n");
            return;
        }
        entries = decodeJournalFile(*content);
    }
    if (!entries) {
        print("[⚠️] Journaldatei " + path + " ist unbrauchbar (" + entries.error().text +
              "), Journal beginnt leer\n");
        return;
    }
    journal.restore(std::move(*entries));
}

JournalWorker::JournalWorker(Journal& journal, std::string path, std::function<void()> onAppend,
                             std::function<void(std::string_view)> print)
    : journal_(journal), onAppend_(std::move(onAppend)), print_(std::move(print)), path_(std::move(path)) {}

JournalWorker::~JournalWorker() = default;

void JournalWorker::start() {
    const uint64_t seen = journal_.changes();
    thread_ = std::jthread([this, seen](const std::stop_token& stop) { run(stop, seen); });
}

void JournalWorker::run(const std::stop_token& stop, uint64_t seen) {
    saveNow();
    while (true) {
        seen = journal_.waitForChange(seen, stop);
        // waitForChange also returns on a stop request, and this check stops the thread from
        // calling onAppend or writing after stop.
        if (stop.stop_requested()) return;
        if (onAppend_) onAppend_();
        saveNow();
    }
}

void JournalWorker::saveNow() {
    std::lock_guard guard(saveLock_);
    if (path_.empty()) return;
    const uint64_t changes = journal_.changes();
    // While written_ is false, a write happens even when the counts match, for example on the
    // first start with no records. That writes an empty entries list.
    if (changes == saved_ && written_) return;
    const Status written = replaceFileDurably(path_, encodeJournalFile(journal_.newest(journalCapacity)));
    if (written) {
        // changes was read before the entries were encoded. A record that arrives in between
        // leaves changes() above saved_, so the next save writes again.
        saved_ = changes;
        written_ = true;
        failing_ = false;
        return;
    }
    // A directory unusable from the start is told at startup (state_dir);
    // a file that could be written and no longer can is told once.
    if (written_ && !failing_) print_("[⚠️] Journal nicht gespeichert: " + written.error().text + "\n");
    failing_ = true;
}

void JournalWorker::keepIn(std::string path) {
    {
        std::lock_guard guard(saveLock_);
        path_ = std::move(path);
        // Clearing the flags forces a write to the new path even without new records, and lets a
        // later failure there be reported once again.
        written_ = false;
        failing_ = false;
    }
    saveNow();
}

}  // namespace relaisd
