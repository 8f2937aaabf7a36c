// Toggles and snapshots from several threads: the lock keeps card updates
// apart and never lets two card relays be on at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/config.h"
#include "relays/switching.h"
#include "usb/relay_pattern.h"

namespace relaisd {
namespace {

// Counts set bits by clearing the lowest one each pass: 0b0110 becomes 0b0100, then 0, giving 2.
int onesIn(uint8_t mask) {
    int n = 0;
    for (; mask; mask &= static_cast<uint8_t>(mask - 1)) ++n;
    return n;
}

// IDs 1 to 9, plus a second ID 4 named "Reserve" and an ID 0, so that blocked toggles and the
// clear-all ID run alongside the others.
TEST(SwitchingConcurrency, ExclusiveAndSerialised) {
    config.Relais.clear();
    for (int32_t id = 1; id <= 9; ++id) config.Relais.push_back({id, "R" + std::to_string(id), "", false});
    config.Relais.push_back({4, "Reserve", "", false});
    config.Relais.push_back({0, "Null", "", false});

    // The number of updateCard calls in progress. A nonzero value on entry means two updates
    // overlapped.
    std::atomic<int> inUpdate{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> twoOnAtCard{0};
    std::atomic<int> updates{0};
    RelayOutputs outputs;
    outputs.updateCard = [&] {
        if (inUpdate.fetch_add(1) != 0) ++overlaps;
        // The table is read inside the update, so a pattern with more than one card bit set means
        // two card relays were on when the card was sent.
        if (onesIn(relayBitmask(config.Relais)) > 1) ++twoOnAtCard;
        // Yielding widens the window in which another thread could enter an update.
        std::this_thread::yield();
        ++updates;
        inUpdate.fetch_sub(1);
        return Status{};
    };
    outputs.driveMainSwitch = [](Level) { return Status{}; };
    outputs.print = [](std::string_view) {};

    std::atomic<int> twoOnInSnapshot{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            // From -1 to 11: an unknown negative ID, 0, the main switch, the card IDs 2 to 9, and
            // IDs past them.
            std::uniform_int_distribution<int32_t> pick(-1, 11);
            for (int i = 0; i < 400; ++i) toggleRelais(pick(rng), outputs);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                int cardOn = 0;
                // Snapshot threads count card relays, IDs 2 to 9, that are on. More than one in
                // any snapshot is a violation.
                for (const RelaisData& r : getRelaisStateCallback()) {
                    if (r.ID >= 2 && r.ID <= 9 && r.State) ++cardOn;
                }
                if (cardOn > 1) ++twoOnInSnapshot;
            }
        });
    }
    for (std::thread& th : threads) th.join();

    EXPECT_GT(updates.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(twoOnAtCard.load(), 0);
    EXPECT_EQ(twoOnInSnapshot.load(), 0);
    config.Relais.clear();
}

}  // namespace
}  // namespace relaisd
