// The pool's shares: one owner cannot keep another out, and work whose
// asker is gone is not started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/worker_pool.h"

namespace relaisd {
namespace {

// Tasks that block until released, counting how each one ended.
struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int ran = 0, refused = 0;

    PoolTask task(const std::string& owner, std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
        PoolTask t;
        t.owner = owner;
        t.cancelled = std::move(cancelled);
        t.run = [this] {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return released; });
            ++ran;
            changed.notify_all();
        };
        t.refuse = [this] {
            std::lock_guard<std::mutex> guard(lock);
            ++refused;
            changed.notify_all();
        };
        return t;
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    void waitFor(int total) {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return ran + refused >= total; }));
    }
};

TEST(WorkerPool, AFullPoolMakesRoomForAnOwnerHoldingLess) {
    Tally tally;
    {
        WorkerPool pool(2, 4, 5);  // 6 places, at most 5 per owner
        int accepted = 0;
        for (int i = 0; i < 7; ++i) {
            auto t = tally.task("greedy");
            accepted += pool.tryPost(t);
        }
        EXPECT_EQ(accepted, 5);  // its share
        auto other = tally.task("other");
        EXPECT_TRUE(pool.tryPost(other));  // the last free place
        auto fresh = tally.task("fresh");
        EXPECT_TRUE(pool.tryPost(fresh));  // full: the greedy owner's newest waiting task gives way
        EXPECT_EQ(tally.refused, 1);
        auto again = tally.task("fresh");
        EXPECT_TRUE(pool.tryPost(again));  // "greedy" still holds 4 against 1
        auto third = tally.task("fresh");
        EXPECT_FALSE(pool.tryPost(third));  // 3 against 2: even enough
        EXPECT_EQ(tally.refused, 2);
        tally.release();
        tally.waitFor(8);
    }
    EXPECT_EQ(tally.ran, 6);
}

TEST(WorkerPool, WorkWhoseAskerIsGoneIsNotStarted) {
    Tally tally;
    tally.release();
    {
        WorkerPool pool(1, 4, 8);
        auto gone = std::make_shared<std::atomic<bool>>(true);
        auto t = tally.task("a", gone);
        ASSERT_TRUE(pool.tryPost(t));
        auto kept = tally.task("a", std::make_shared<std::atomic<bool>>(false));
        ASSERT_TRUE(pool.tryPost(kept));
        tally.waitFor(2);
    }
    EXPECT_EQ(tally.ran, 1);
    EXPECT_EQ(tally.refused, 1);
}

}  // namespace
}  // namespace relaisd
