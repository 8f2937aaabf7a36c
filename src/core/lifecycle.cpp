#include "core/lifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/service_manager.h"

namespace relaisd {

std::mutex mutex;

namespace {

std::mutex stopWorkLock;  // the work may be set while the watcher already waits
std::function<void()> stopWork;
// Set once the stop path has begun: a reload finishing then says no READY=1.
std::atomic<bool> stopping{false};

sigset_t watchedSignals() {
    sigset_t set = ignoredSignals();
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Reloads run one at a time on a thread of their own, so a stop signal is
// taken at once even while a reload waits for the network (MQTT).
struct ReloadRequests {
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;
};

[[noreturn]] void runReloads(ReloadRequests& requests, const std::function<void()>& reload) {
    for (;;) {
        {
            std::unique_lock lock(requests.lock);
            requests.wake.wait(lock, [&] { return requests.pending; });
            requests.pending = false;
        }
        notifyReloading();
        reload();
        if (!stopping.load()) notifyReady();
    }
}

[[noreturn]] void runStopPath(const std::function<Status()>& switchOff) {
    printOut("\n[⚠️] Programm-Abbruch erkannt! Schalte Relais 1 (Hauptschalter) sicher aus...\n");
    stopping.store(true);
    notifyStopping();
    // Taken for good: no relay operation may start after the switch-off.
    mutex.lock();
    const Status off = switchOff();
    {
        std::lock_guard guard(stopWorkLock);
        if (stopWork) stopWork();
    }
    if (!off) {
        // The mains may still be on: the service manager must see a failure.
        printOut("[❌] Hauptschalter konnte nicht ausgeschaltet werden: " + off.error().text + "\n");
        ::_exit(1);
    }
    ::_exit(0);
}

[[noreturn]] void runWatcher(const std::function<Status()>& switchOff, const std::function<void()>& reload) {
    // Lives until the process ends, like the reload thread that uses it.
    auto* requests = new ReloadRequests;
    if (reload) std::thread([requests, reload] { runReloads(*requests, reload); }).detach();
    SignalNotes notes;
    const sigset_t set = watchedSignals();
    for (;;) {
        int taken = 0;
        if (sigwait(&set, &taken) != 0) continue;
        if (taken == SIGINT || taken == SIGTERM) runStopPath(switchOff);
        if (taken == SIGHUP && reload) {
            {
                std::lock_guard lock(requests->lock);
                requests->pending = true;
            }
            requests->wake.notify_one();
            continue;
        }
        if (takeNoteOf(notes, taken, std::chrono::steady_clock::now()))
            printOut("[⚠️] Signal " + signalName(taken) + " (" + std::to_string(taken) +
                     ") ignoriert: Beenden nur mit SIGTERM oder SIGINT.\n");
    }
}

}  // namespace

sigset_t ignoredSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE, SIGPOLL, SIGPWR, SIGSTKFLT})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

std::string signalName(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        if (signal == SIGRTMIN) return "SIGRTMIN";
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

bool takeNoteOf(SignalNotes& notes, int signal, std::chrono::steady_clock::time_point now) {
    auto [entry, first] = notes.lastLine.try_emplace(signal, now);
    if (first) return true;
    if (now - entry->second < std::chrono::minutes(1)) return false;
    entry->second = now;
    return true;
}

void setStopWork(std::function<void()> work) {
    std::lock_guard guard(stopWorkLock);
    stopWork = std::move(work);
}

void blockStopSignals() {
    sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::function<Status()> switchOff, std::function<void()> reload) {
    // A signal inherited as ignored would be discarded even while blocked;
    // the default disposition keeps it pending for sigwait. The mask is
    // inherited by every thread made later, so only the watcher takes them.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    blockStopSignals();
    const sigset_t set = watchedSignals();
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&set, s) == 1) sigaction(s, &dfl, nullptr);
    std::thread(runWatcher, std::move(switchOff), std::move(reload)).detach();
}

}  // namespace relaisd
