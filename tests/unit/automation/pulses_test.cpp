// Pulse times over the real relay rules with recording outputs and a clock
// of our own: when a relay switches itself off, and what restarts or ends
// its time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/pulses.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "relay_entry.h"
#include "relays/switching.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

const std::string kExclusive4 =
    "[🔄] Exklusiv-Modus: Relais ID 4 aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n";
const std::string kPulse4 = "[⏱️] Impulszeit abgelaufen: Relais ID 4 nach 2 s ausgeschaltet\n";

// Relay 4 with a pulse of 2 s, relay 3 without, the main switch with 0.5 s.
struct PulseTimes : ::testing::Test {
    PulseClock::time_point now{};
    std::vector<std::string> lines;
    int changes = 0;
    std::function<void()> betweenLookAndLock = [] {};
    std::vector<SwitchCause> causes;  // of every switch-off asked for
    Pulses pulses{{{1, 0.5}, {4, 2}}, pulseOutputs(), [this] { return now; }};

    PulseTimes() { config.Relais = {relay(1), relay(3), relay(4)}; }
    ~PulseTimes() override { config.Relais.clear(); }

    RelayOutputs relayOutputs() {
        RelayOutputs o;
        o.updateCard = [] { return Status{}; };
        o.driveMainSwitch = [](Level) { return Status{}; };
        o.print = [this](std::string_view line) { lines.emplace_back(line); };
        o.switched = [this](const RelaisConf& r, const SwitchCause*) {
            pulses.switched(r.ID, r.State, !r.HeldBy.empty());
        };
        return o;
    }

    PulseOutputs pulseOutputs() {
        PulseOutputs o;
        o.switchOff = [this](int32_t id, const std::function<bool()>& stillDue, const SwitchCause& cause) {
            betweenLookAndLock();
            causes.push_back(cause);
            return setRelaisIf(id, false, stillDue, relayOutputs(), cause);
        };
        o.relaysChanged = [this] { ++changes; };
        o.print = [this](std::string_view line) { lines.emplace_back(line); };
        return o;
    }

    bool on(int32_t id) {
        for (const RelaisConf& r : config.Relais)
            if (r.ID == id) return r.State;
        return false;
    }

    void at(PulseClock::duration since) {
        now = PulseClock::time_point{} + since;
        pulses.switchOffDue();
    }
};

TEST_F(PulseTimes, SwitchedOnItSwitchesItselfOffAfterItsTime) {
    setRelais(4, true, relayOutputs());
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 2s);
    at(1999ms);
    EXPECT_TRUE(on(4));
    at(2s);
    EXPECT_FALSE(on(4));
    EXPECT_EQ(lines, (std::vector<std::string>{kExclusive4, kPulse4}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(pulses.nextDue(), std::nullopt);

    // The main switch the same way; a relay without a pulse time stays on.
    toggleRelais(1, relayOutputs());
    toggleRelais(3, relayOutputs());
    at(3s);
    EXPECT_FALSE(on(1));
    EXPECT_TRUE(on(3));
    EXPECT_EQ(lines.back(), "[⏱️] Impulszeit abgelaufen: Relais ID 1 nach 0.5 s ausgeschaltet\n");
    EXPECT_EQ(causes, (std::vector<SwitchCause>{pulseCause(2), pulseCause(0.5)}));
}

TEST_F(PulseTimes, OffAndOnAgainRestartsTheTime) {
    toggleRelais(4, relayOutputs());
    at(1s);
    toggleRelais(4, relayOutputs());
    at(1500ms);
    toggleRelais(4, relayOutputs());
    at(2s);
    EXPECT_TRUE(on(4));
    at(3499ms);
    EXPECT_TRUE(on(4));
    at(3500ms);
    EXPECT_FALSE(on(4));
    EXPECT_EQ(changes, 1);
}

TEST_F(PulseTimes, SwitchedOffByAnotherRelayItsTimeEnds) {
    setRelais(4, true, relayOutputs());
    setRelais(3, true, relayOutputs());  // exclusive mode turns 4 off
    EXPECT_EQ(pulses.nextDue(), std::nullopt);
    at(5s);
    EXPECT_TRUE(on(3));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPulse4), 0);
}

TEST_F(PulseTimes, AGuardHoldingItOnWinsAndItsReleaseStartsTheTime) {
    // Switched on by the guard's hold: no time runs while held.
    holdRelais(4, true, "Heiß", relayOutputs());
    EXPECT_EQ(pulses.nextDue(), std::nullopt);
    at(10s);
    EXPECT_TRUE(on(4));

    // Held while its time runs: the time ends.
    releaseRelais(4, "Heiß", std::nullopt, relayOutputs());
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 12s);
    holdRelais(4, true, "Heiß", relayOutputs());
    at(20s);
    EXPECT_TRUE(on(4));

    // Let go with the relay still on: the pulse time starts then.
    releaseRelais(4, "Heiß", true, relayOutputs());
    at(21s);
    EXPECT_TRUE(on(4));
    at(22s);
    EXPECT_FALSE(on(4));
    EXPECT_EQ(lines.back(), kPulse4);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("blockiert") != std::string::npos; }),
              0);
}

TEST_F(PulseTimes, OffAndOnAgainWhileTheTimerSwitchesKeepsTheNewTime) {
    setRelais(4, true, relayOutputs());
    betweenLookAndLock = [this, once = true]() mutable {
        if (!once) return;
        once = false;
        toggleRelais(4, relayOutputs());
        toggleRelais(4, relayOutputs());
    };
    at(2s);
    EXPECT_TRUE(on(4));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 4s);
    at(4s);
    EXPECT_FALSE(on(4));
}

TEST_F(PulseTimes, AReloadKeepsRunningDeadlinesAndCountsNewTimesFromTheNextSwitchingOn) {
    setRelais(4, true, relayOutputs());  // due at 2 s
    at(1s);
    // Relay 4 gets 5 s: its running time keeps its deadline, and the line
    // names the time that ran; the next switching on takes the new one.
    pulses.replaceTimes({{1, 0.5}, {4, 5}}, {4});
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 2s);
    at(2s);
    EXPECT_FALSE(on(4));
    EXPECT_EQ(lines.back(), kPulse4);
    setRelais(4, true, relayOutputs());
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 7s);

    // Without a pulse time any more its running time ends and it stays on.
    pulses.replaceTimes({{1, 0.5}}, {4});
    EXPECT_EQ(pulses.nextDue(), std::nullopt);
    at(10s);
    EXPECT_TRUE(on(4));
    EXPECT_TRUE(pulses.any());

    // A relay that is on when it gets a pulse time counts from the reload;
    // one that is held or off (not in onAndFree) does not.
    pulses.replaceTimes({{3, 1}, {4, 3}}, {4});
    EXPECT_EQ(pulses.nextDue(), PulseClock::time_point{} + 13s);
    at(13s);
    EXPECT_FALSE(on(4));
    EXPECT_EQ(lines.back(), "[⏱️] Impulszeit abgelaufen: Relais ID 4 nach 3 s ausgeschaltet\n");
    EXPECT_EQ(pulses.nextDue(), std::nullopt);

    pulses.replaceTimes({}, {});
    EXPECT_FALSE(pulses.any());
    setRelais(4, true, relayOutputs());
    EXPECT_EQ(pulses.nextDue(), std::nullopt);
}

TEST(PulseTimesOf, TheFirstEntryOfAnIdWithATimeAboveZero) {
    std::vector<RelaisConf> relais = {relay(1), relay(2), relay(2), relay(3)};
    relais[1].PulseS = 0;  // the first entry of 2 counts
    relais[2].PulseS = 4;
    relais[3].PulseS = 1.5;
    EXPECT_EQ(pulseTimesOf(relais), (std::map<int32_t, double>{{3, 1.5}}));
}

TEST(PulseTimer, SwitchesOffOnItsOwnThread) {
    config.Relais = {relay(4)};
    Pulses* target = nullptr;
    RelayOutputs relays;
    relays.updateCard = [] { return Status{}; };
    relays.print = [](std::string_view) {};
    relays.switched = [&target](const RelaisConf& r, const SwitchCause*) {
        target->switched(r.ID, r.State, !r.HeldBy.empty());
    };
    PulseOutputs outputs;
    outputs.switchOff = [&relays](int32_t id, const std::function<bool()>& stillDue, const SwitchCause& cause) {
        return setRelaisIf(id, false, stillDue, relays, cause);
    };
    outputs.print = [](std::string_view) {};
    auto pulses = std::make_unique<Pulses>(std::map<int32_t, double>{{4, 0.01}}, outputs, PulseClock::now);
    target = pulses.get();
    pulses->startTimer();

    for (int round = 0; round < 3; ++round) {
        // A reload's new time, under the hardware lock as the daemon hands it over.
        {
            std::lock_guard hardware(mutex);
            pulses->replaceTimes({{4, 0.01 * (round + 1)}}, {});
        }
        setRelais(4, true, relays);
        const auto giveUp = PulseClock::now() + 10s;
        while (getRelaisStateCallback().front().State && PulseClock::now() < giveUp) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(getRelaisStateCallback().front().State) << "round " << round;
    }
    pulses->startTimer();  // once: a reload's call after the startup's does nothing
    pulses.reset();        // stops and joins the timer
    config.Relais.clear();
}

}  // namespace
}  // namespace relaisd
