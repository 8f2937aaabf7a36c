// A reload's new sampling interval reaches the sampler, the history and the
// age a round stays fresh for while rounds run and requests read: each
// follows, nothing is replaced, and (under TSan) nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "eventually.h"
#include "web/live_data.h"
#include "web/server.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

TEST(LiveDataInterval, ANewIntervalReachesSamplerHistoryAndFreshnessWhileTheyRun) {
    Server server;
    std::atomic<int> reads{0};
    server.readVoltFunc = [&reads](int channel) {
        ++reads;
        return 1.0 + channel;
    };
    server.getRelais = [] { return std::vector<RelaisData>{}; };
    server.versionFunc = [] { return std::pair<std::string, std::string>{"1.0.0", "2026-12-01"}; };
    server.getNamesFunc = [] { return std::vector<std::string>{"a", "b", "c", "d", "e"}; };
    server.live = makeLiveData(server, 1h, std::make_shared<History>(3'600'000));
    const std::shared_ptr<LiveFeed> feed = server.live->feed;
    const std::shared_ptr<History> history = server.live->history;

    auto subscriber = feed->subscribe();
    ASSERT_TRUE(eventually([&] { return subscriber->takeEvent() != nullptr; }));
    // Requests go on reading meanwhile, as /metrics and /api/history do.
    std::atomic<bool> stop{false};
    std::thread requests([&] {
        while (!stop) {
            latestOrFreshVoltages(server);
            history->view(0);
        }
    });

    setSampleInterval(*server.live, 10ms);
    EXPECT_EQ(server.live->interval.load(), 10ms);
    EXPECT_EQ(feed->interval(), 10ms);
    EXPECT_EQ(history->intervalMs(), 10);
    // An hour's round would be due in an hour; the new pace starts now.
    const uint64_t rounds = feed->rounds();
    EXPECT_TRUE(eventually([&] { return feed->rounds() >= rounds + 5; }));
    setSampleInterval(*server.live, 1h);
    stop = true;
    requests.join();

    EXPECT_EQ(server.live->feed, feed);
    EXPECT_EQ(server.live->history, history);
    EXPECT_EQ(feed->subscribers(), 1u);
    EXPECT_EQ(history->intervalMs(), 3'600'000);
    EXPECT_NE(subscriber->takeEvent(), nullptr);
}

}  // namespace
}  // namespace relaisd
