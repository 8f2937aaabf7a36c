// The stop path, run in a forked child with a recording main-switch pin:
// stop line, main switch low under the hardware lock, exit status 0; and
// what the signal watcher does with the other signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/lifecycle.h"
#include "relays/main_switch.h"

namespace {

// Holds how the child process ended and everything it wrote.
struct ChildResult {
    int exitStatus = -1;  // -1: did not exit normally
    std::string out;      // the child's standard output, pin events included
};

// Forks; the child wires a pin that prints "pin:L"/"pin:H" on stdout, runs
// `body`, then waits to be ended by the stop path.
template <class Body>
ChildResult runChild(Body body) {
    // If pipe fails, the default result has an exit status of -1, which fails every test's status
    // check.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Pin events and the stop path's printed lines both go to the pipe, so out records them in
        // the order they happened.
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        auto pin = std::make_shared<relaisd::GpioPin>();
        pin->name = "GPIO17";
        pin->drive = [](relaisd::Level level) {
            const char* text = level == relaisd::Level::Low ? "pin:L\n" : "pin:H\n";
            (void)!write(STDOUT_FILENO, text, 6);
            return relaisd::Status{};
        };
        // Relay 1 is the main switch that the stop line names, so the stop path drives this
        // recording pin.
        relaisd::relaisMap[1] = pin;
        body();
        // Waits up to 500 × 10 ms = 5 s for the stop path to end the process. Exit code 99 marks
        // that it never did.
        for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        _exit(99);  // the stop path never ran
    }
    // The parent closes its own write end, so read hits end-of-file once the child exits.
    // Otherwise the loop would never end.
    close(pipeFds[1]);
    ChildResult r;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by a signal keeps exitStatus at -1.
    if (WIFEXITED(wstatus)) r.exitStatus = WEXITSTATUS(wstatus);
    return r;
}

const std::string kStopLine = "\n[⚠️] Programm-Abbruch erkannt! Schalte Relais 1 (Hauptschalter) sicher aus...\n";

TEST(StopPath, EachStopSignalSwitchesOffOnceAndExitsZero) {
    struct Case {
        const char* name;
        int signal;
        int count;
        bool inheritedIgnored;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, 1, false},
        {"SIGINT", SIGINT, 1, false},
        {"two signals in quick succession", SIGTERM, 2, false},
        {"SIGTERM inherited as ignored", SIGTERM, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runChild([&] {
            // Even with SIGTERM ignored from before, the watcher must still catch it. Two quick
            // signals must still give one stop line and one pin drive.
            if (c.inheritedIgnored) signal(c.signal, SIG_IGN);
            relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); });
            for (int i = 0; i < c.count; ++i) kill(getpid(), c.signal);
        });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, kStopLine + "pin:L\n");
    }
}

TEST(StopPath, WaitsForTheHardwareLockAndKeepsIt) {
    ChildResult r = runChild([] {
        relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); });
        // The thread holds the hardware mutex as a toggle would. The stop line comes right away,
        // but pin:L only appears after "toggle done", once the lock is released 200 ms later.
        std::thread([] {
            std::lock_guard lock(relaisd::mutex);  // a toggle in progress
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)!write(STDOUT_FILENO, "toggle done\n", 12);
        }).detach();
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kStopLine + "toggle done\npin:L\n");
}

TEST(StopPath, APinThatKeepsRefusingEndsWithStatusOne) {
    ChildResult r = runChild([] {
        // The pin fails every time: five attempts are expected, followed by the error line and
        // exit status 1.
        relaisd::relaisMap[1]->drive = [](relaisd::Level) {
            (void)!write(STDOUT_FILENO, "pin:refused\n", 12);
            return relaisd::Status(relaisd::makeError("Input/output error"));
        };
        relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); });
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(r.exitStatus, 1);
    std::string refused;
    for (int i = 0; i < 5; ++i) refused += "pin:refused\n";
    EXPECT_EQ(r.out, kStopLine + refused + "[❌] Hauptschalter konnte nicht ausgeschaltet werden: Input/output error\n");
}

TEST(StopPath, WithoutMainSwitchPinOnlyTheLineIsPrinted) {
    ChildResult r = runChild([] {
        // With no pin mapped for relay 1, the stop still prints its line and exits 0.
        relaisd::relaisMap.clear();
        relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); });
        kill(getpid(), SIGINT);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kStopLine);
}

TEST(StopPath, HangUpReloadsAndStrayKillsAreNotedUntilAStopSignal) {
    ChildResult r = runChild([] {
        // SIGHUP runs the reload callback. The pauses let each signal be handled on its own, in
        // order.
        relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); },
                                  [] { (void)!write(STDOUT_FILENO, "reload\n", 7); });
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The second SIGUSR1 comes within the same minute, so only one SIGUSR1 line appears.
        // SIGALRM has its own number and is noted.
        for (int s : {SIGUSR1, SIGUSR1, SIGALRM}) {
            kill(getpid(), s);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "reload\n"
                     "[⚠️] Signal SIGUSR1 (10) ignoriert: Beenden nur mit SIGTERM oder SIGINT.\n"
                     "[⚠️] Signal SIGALRM (14) ignoriert: Beenden nur mit SIGTERM oder SIGINT.\n" +
                         kStopLine + "pin:L\n");
}

TEST(StopPath, WithoutReloadWorkAHangUpIsOnlyNoted) {
    ChildResult r = runChild([] {
        // With no reload callback given, SIGHUP is noted as an ignored signal like any other stray
        // one.
        relaisd::watchStopSignals([] { return relaisd::mainSwitchOff(); });
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGINT);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "[⚠️] Signal SIGHUP (1) ignoriert: Beenden nur mit SIGTERM oder SIGINT.\n" + kStopLine +
                         "pin:L\n");
}

TEST(SignalNotes, OneLinePerSignalNumberAMinute) {
    using namespace std::chrono_literals;
    // Starts an hour past the steady clock's zero point.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        int signal;
        std::chrono::steady_clock::duration at;
        bool noted;
    };
    // Exactly 60 s after the last line counts as a new minute. SIGUSR2 at 61 s is 59 s after its
    // line at 2 s, so it is not noted, while at 62 s it is.
    const Step steps[] = {
        {SIGUSR1, 0s, true},    // the first of its kind
        {SIGUSR1, 1s, false},   // within the minute
        {SIGUSR2, 2s, true},    // another number counts on its own
        {SIGUSR1, 59s, false},  //
        {SIGUSR1, 60s, true},   // a minute after the last line
        {SIGUSR1, 61s, false},  // counted from that line, not from the first
        {SIGUSR2, 61s, false},
        {SIGUSR2, 62s, true},
    };
    relaisd::SignalNotes notes;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.signal) + " at " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(step.at).count()) + " s");
        // takeNoteOf returns whether a line is to be written, and updates notes when it is.
        EXPECT_EQ(relaisd::takeNoteOf(notes, step.signal, t0 + step.at), step.noted);
    }
}

TEST(SignalNotes, NamesAsTheLogWritesThem) {
    EXPECT_EQ(relaisd::signalName(SIGUSR1), "SIGUSR1");
    EXPECT_EQ(relaisd::signalName(SIGPOLL), "SIGPOLL");
    EXPECT_EQ(relaisd::signalName(SIGRTMIN), "SIGRTMIN");
    // Real-time signals are named relative to SIGRTMIN, with a plus sign and the offset.
    EXPECT_EQ(relaisd::signalName(SIGRTMIN + 3), "SIGRTMIN+3");
}

}  // namespace
