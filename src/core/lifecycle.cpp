#include "core/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "core/log.h"
#include "core/service_manager.h"

namespace relaisd {

std::mutex mutex;

namespace {

std::mutex stopWorkLock;  // the work may be set while the watcher already waits
std::function<void()> stopWork;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void runStopPath(const std::function<Status()>& switchOff) {
    sigset_t set = stopSignals();
    int taken = 0;
    while (sigwait(&set, &taken) != 0) {
    }
    printOut("\n[⚠️] Programm-Abbruch erkannt! Schalte Relais 1 (Hauptschalter) sicher aus...\n");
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

}  // namespace

void setStopWork(std::function<void()> work) {
    std::lock_guard guard(stopWorkLock);
    stopWork = std::move(work);
}

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::function<Status()> switchOff) {
    // A signal inherited as ignored would be discarded even while blocked;
    // the default disposition keeps it pending for sigwait. The mask is
    // inherited by every thread made later, so only the watcher takes them.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    blockStopSignals();
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    std::thread(runStopPath, std::move(switchOff)).detach();
}

}  // namespace relaisd
