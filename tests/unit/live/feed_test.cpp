#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "live/feed.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

struct Fixture {
    explicit Fixture(LiveFeedSettings settings)
        : feed(std::make_shared<LiveFeed>(settings, [this]() -> std::optional<std::string> {
              return "{\"n\":" + std::to_string(++rounds) + "}\n";
          })) {}
    std::atomic<int> rounds{0};
    std::shared_ptr<LiveFeed> feed;
};

LiveFeedSettings every(std::chrono::milliseconds interval) {
    LiveFeedSettings s;
    s.interval = interval;
    return s;
}

TEST(LiveFeed, RoundsRunOnlyWhileSomeoneListens) {
    Fixture f(every(1h));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.rounds, 0);

    auto subscriber = f.feed->subscribe();
    std::atomic<int> wakes{0};
    subscriber->setWake([&] { ++wakes; });
    // The first subscriber gets a round at once, as one event.
    ASSERT_TRUE(eventually([&] { return wakes > 0; }));
    EXPECT_EQ(subscriber->take(), "id: 1\ndata: {\"n\":1}\n\n");
}

TEST(LiveFeed, ASlowSubscriberGetsOnlyTheNewestEvent) {
    Fixture f(every(10ms));
    auto slow = f.feed->subscribe();
    auto quick = f.feed->subscribe();
    std::atomic<int> quickWakes{0};
    quick->setWake([&] { ++quickWakes; });
    ASSERT_TRUE(eventually([&] { return f.rounds >= 4; }));
    EXPECT_GE(quickWakes, 1);
    const uint64_t rounds = f.feed->rounds();
    const std::string newest = slow->take();
    // The newest event, not a backlog: one id, and nothing after it.
    EXPECT_EQ(newest.rfind("id: ", 0), 0u);
    EXPECT_EQ(newest.find("id: ", 1), std::string::npos);
    EXPECT_GE(std::stoull(newest.substr(4)), rounds);
    EXPECT_EQ(slow->take().find("id: " + std::to_string(std::stoull(newest.substr(4)))), std::string::npos);

    // When the last subscriber has gone, the rounds stop.
    slow.reset();
    quick.reset();
    EXPECT_EQ(f.feed->subscribers(), 0u);
    const uint64_t after = f.feed->rounds();
    std::this_thread::sleep_for(60ms);
    EXPECT_LE(f.feed->rounds(), after + 1);  // at most the round that was running
}

TEST(LiveFeed, ADocumentReadBeforeAToggleCannotOverwriteIt) {
    Fixture f(every(1h));
    auto subscriber = f.feed->subscribe();
    ASSERT_TRUE(eventually([&] { return f.rounds == 1; }));
    subscriber->take();

    const uint64_t roundBasis = f.feed->toggles();  // a round starts reading
    f.feed->noteToggle();                           // a toggle ends meanwhile
    f.feed->publish("toggled\n", f.feed->toggles());
    f.feed->publish("stale\n", roundBasis);  // the round's readings predate the toggle
    EXPECT_EQ(subscriber->take(), "id: 2\ndata: toggled\n\n");
    EXPECT_EQ(subscriber->take(), "");
    f.feed->publish("two\nlines\n", f.feed->toggles());
    EXPECT_EQ(subscriber->take(), "id: 3\ndata: two\ndata: lines\n\n");

    // A subscriber that is no event stream takes the document itself.
    f.feed->publish("{\"x\":1}\n", f.feed->toggles());
    std::shared_ptr<const LiveEvent> event = subscriber->takeEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->id, 4u);
    EXPECT_EQ(event->document, "{\"x\":1}\n");
    EXPECT_EQ(subscriber->takeEvent(), nullptr);
    EXPECT_EQ(subscriber->take(), "");
}

TEST(LiveFeed, SubscribersAreCappedAndKeptAlive) {
    LiveFeedSettings settings = every(1h);
    settings.maxSubscribers = 2;
    settings.keepAlive = 30ms;
    Fixture f(settings);
    auto a = f.feed->subscribe();
    auto b = f.feed->subscribe();
    EXPECT_EQ(f.feed->subscribe(), nullptr);
    b.reset();
    EXPECT_NE(f.feed->subscribe(), nullptr);

    // The round counts itself before its event is published: wait for the event.
    std::string first;
    ASSERT_TRUE(eventually([&] { return !(first = a->take()).empty(); }));
    EXPECT_EQ(first.rfind("id: 1\n", 0), 0u);
    // No round for an hour: a comment keeps the connection from looking dead.
    ASSERT_TRUE(eventually([&] { return a->take() == ": \n\n"; }));
    EXPECT_EQ(f.rounds, 1);
}

}  // namespace
}  // namespace relaisd
