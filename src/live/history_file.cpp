/*
 * Reads, checks and writes the history's state file, and runs a thread that saves it after new
 * readings. HistorySaver's thread waits on History::waitForChange with the last saved count,
 * sleeps until `every` has passed since its previous save, then calls saveNow. saved_, under
 * saveLock_, is shared between that thread and any other caller of saveNow.
 */
#include "live/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file.h"
#include "core/log.h"

namespace relaisd {
namespace {

// Ours stays well below this (about 130 KiB); anything larger is not ours
// and is not read into memory.
constexpr off_t kLargestFile = 4 * 1024 * 1024;

std::string systemText() { return std::strerror(errno); }

}  // namespace

std::string historyFilePath(const std::string& stateDir) { return pathInDir(stateDir, "history.bin"); }

Status checkStateDir(const std::string& stateDir) {
    struct stat info {};
    if (::stat(stateDir.c_str(), &info) != 0) return makeError("stat " + stateDir + ": " + systemText());
    if (!S_ISDIR(info.st_mode)) return makeError(stateDir + " ist kein Verzeichnis");
    // Write permission alone says nothing on a read-only mount or for root.
    // A file of our own, never one a link there points to.
    const std::string probe = historyFilePath(stateDir) + ".probe";
    ::unlink(probe.c_str());
    // The unlink just before removes a probe left by an interrupted check, which would otherwise
    // make this exclusive create fail.
    FileDescriptor file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file) return makeError("open " + probe + ": " + systemText());
    ::unlink(probe.c_str());
    return {};
}

void loadHistoryFile(const std::string& path, History& history, int64_t nowMs) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno != ENOENT)
            printOut("[⚠️] Verlaufsdatei " + path + " nicht lesbar, Verlauf beginnt leer: " + systemText() + "\n");
        return;
    }
    struct stat info {};
    Status loaded;
    if (::fstat(file.get().number, &info) != 0) {
        printOut("[⚠️] Verlaufsdatei " + path + " nicht lesbar, Verlauf beginnt leer: " + systemText() + "\n");
        return;
    }
    // A directory, a device or an oversized file is refused like a damaged one and set aside
    // without being read.
    if (!S_ISREG(info.st_mode) || info.st_size > kLargestFile) {
        loaded = makeError("keine Verlaufsdatei");
    } else {
        auto content = readWholeFile(path);
        if (!content) {
            printOut("[⚠️] Verlaufsdatei nicht lesbar, Verlauf beginnt leer: " + content.error().text + "\n");
            return;
        }
        loaded = history.restore(*content, nowMs);
    }
    if (loaded) return;
    const std::string aside = path + ".damaged";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        printOut("[⚠️] Verlaufsdatei " + path + " ist unbrauchbar (" + loaded.error().text +
                 ") und lässt sich nicht beiseitelegen: " + systemText() + "\n");
        return;
    }
    printOut("[⚠️] Verlaufsdatei " + path + " ist unbrauchbar (" + loaded.error().text + "), beiseitegelegt als " +
             aside + "; Verlauf beginnt leer\n");
}

Status saveHistoryFile(const std::string& path, const History& history) {
    return replaceFileDurably(path, history.serialize());
}

HistorySaver::HistorySaver(History& history, std::string path, std::chrono::milliseconds every)
    : history_(history), path_(std::move(path)), every_(every), saved_(history.changes()) {
    thread_ = std::thread([this] { run(); });
}

HistorySaver::~HistorySaver() {
    stop_ = true;
    history_.wakeWaiters();
    { std::lock_guard guard(sleepLock_); }
    sleep_.notify_all();
    thread_.join();
}

void HistorySaver::saveNow() {
    std::lock_guard guard(saveLock_);
    const uint64_t changes = history_.changes();
    if (changes == saved_) return;
    if (Status saved = saveHistoryFile(path_, history_); !saved) {
        printOut("[⚠️] Verlauf nicht gespeichert: " + saved.error().text + "\n");
        return;
    }
    // The count was read before serializing; a reading that came in meanwhile keeps changes()
    // ahead, so the thread saves again. A failed save leaves saved_ alone, so the next change
    // retries.
    saved_ = changes;
}

void HistorySaver::run() {
    auto lastSave = std::chrono::steady_clock::now();
    while (!stop_) {
        uint64_t seen = 0;
        {
            std::lock_guard guard(saveLock_);
            seen = saved_;
        }
        history_.waitForChange(seen, stop_);  // no timer while nothing comes in
        if (stop_) return;
        {
            std::unique_lock guard(sleepLock_);
            // The first deadline counts from the thread's start; once `every` has passed since the
            // last save, the wait returns at once.
            sleep_.wait_until(guard, lastSave + every_, [this] { return stop_.load(); });
        }
        if (stop_) return;
        saveNow();
        lastSave = std::chrono::steady_clock::now();
    }
}

}  // namespace relaisd
