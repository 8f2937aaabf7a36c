#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "live/feed.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;

const VoltageReadings kAllRead{1.0, 2.0, 3.0, 4.0, 5.0};
const std::string kAllReadEvent = "event: readings\ndata: {\"valid\":[true,true,true,true,true]}\n\n";

struct Fixture {
    explicit Fixture(LiveFeedSettings settings)
        : feed(std::make_shared<LiveFeed>(settings, [this]() -> RoundOutcome {
              return {kAllRead, "{\"n\":" + std::to_string(++rounds) + "}\n"};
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
    EXPECT_EQ(subscriber->take(), "id: 1\ndata: {\"n\":1}\n\n" + kAllReadEvent);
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
    f.feed->publish("toggled\n", kAllRead, f.feed->toggles());
    f.feed->publish("stale\n", kAllRead, roundBasis);  // the round's readings predate the toggle
    EXPECT_EQ(subscriber->take(), "id: 2\ndata: toggled\n\n" + kAllReadEvent);
    EXPECT_EQ(subscriber->take(), "");
    f.feed->publish("two\nlines\n", kAllRead, f.feed->toggles());
    EXPECT_EQ(subscriber->take(), "id: 3\ndata: two\ndata: lines\n\n" + kAllReadEvent);

    // A subscriber that is no event stream takes the document itself.
    f.feed->publish("{\"x\":1}\n", kAllRead, f.feed->toggles());
    std::shared_ptr<const LiveEvent> event = subscriber->takeEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->id, 4u);
    EXPECT_EQ(event->document, "{\"x\":1}\n");
    EXPECT_EQ(event->valid, (ReadingValidity{true, true, true, true, true}));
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

// Failed and non-finite reads are named in the event after the status
// event; a document that cannot be written sends neither.
TEST(LiveFeed, TheReadingsEventNamesFailedReads) {
    const double inf = std::numeric_limits<double>::infinity();
    std::atomic<int> round{0};
    std::atomic<bool> firstTaken{false};  // the second round waits for it, so no event is missed
    auto feed = std::make_shared<LiveFeed>(every(10ms), [&]() -> RoundOutcome {
        switch (++round) {
            case 1: return {{1.0, std::nullopt, 3.0, std::nan(""), -inf}, "{\"a\":1}\n"};
            case 2:
                for (int i = 0; !firstTaken && i < 10000; ++i) std::this_thread::sleep_for(1ms);
                return {kAllRead, std::nullopt};
            default: return {kAllRead, "{\"b\":1}\n"};
        }
    });
    auto subscriber = feed->subscribe();
    std::string first;
    ASSERT_TRUE(eventually([&] { return !(first = subscriber->take()).empty(); }));
    EXPECT_EQ(first, "id: 1\ndata: {\"a\":1}\n\nevent: readings\ndata: {\"valid\":[true,false,true,false,false]}\n\n");
    firstTaken = true;
    std::string next;
    ASSERT_TRUE(eventually([&] { return !(next = subscriber->take()).empty(); }));
    EXPECT_EQ(next, "id: 2\ndata: {\"b\":1}\n\n" + kAllReadEvent);
}

// A listener keeps the rounds going without a stream place, gets each
// round's readings (non-finite ones as nothing), and stops them when it ends.
TEST(LiveFeed, ListenersGetEveryRoundWithoutAStreamPlace) {
    LiveFeedSettings settings = every(5ms);
    settings.maxSubscribers = 1;
    std::atomic<int> rounds{0};
    auto feed = std::make_shared<LiveFeed>(settings, [&]() -> RoundOutcome {
        ++rounds;
        return {{1.0, std::nullopt, std::nan(""), 4.0, 5.0}, "{}\n"};
    });
    std::mutex seenLock;
    std::vector<VoltageReadings> seen;
    auto listener = feed->listen([&](const VoltageReadings& r) {
        std::lock_guard hold(seenLock);
        seen.push_back(r);
    });
    ASSERT_TRUE(eventually([&] { return feed->rounds() >= 3; }));
    EXPECT_EQ(feed->subscribers(), 0u);
    auto subscriber = feed->subscribe();  // the one place is still free
    ASSERT_NE(subscriber, nullptr);
    // A newcomer gets the newest event at once, not after the next round.
    EXPECT_NE(subscriber->take(), "");
    subscriber.reset();
    {
        std::lock_guard hold(seenLock);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), (VoltageReadings{1.0, std::nullopt, std::nullopt, 4.0, 5.0}));
    }

    // Once the handle is gone no call is running or to come, and no round.
    listener.reset();
    std::size_t calls = 0;
    {
        std::lock_guard hold(seenLock);
        calls = seen.size();
    }
    const int roundsAfter = rounds;
    std::this_thread::sleep_for(40ms);
    EXPECT_LE(rounds, roundsAfter + 1);  // at most the round that was running
    std::lock_guard hold(seenLock);
    EXPECT_EQ(seen.size(), calls);
}

// Ending a listener while its own call runs, or another's from within a
// call, neither deadlocks nor calls a listener that has gone.
TEST(LiveFeed, AListenerMayEndFromWithinARound) {
    auto feed = std::make_shared<LiveFeed>(every(5ms), [] { return RoundOutcome{kAllRead, "{}\n"}; });
    std::shared_ptr<RoundListener> self;
    std::shared_ptr<RoundListener> other;
    std::atomic<int> selfCalls{0};
    std::atomic<int> otherCalls{0};
    std::mutex handles;
    {
        std::lock_guard hold(handles);
        self = feed->listen([&](const VoltageReadings&) {
            ++selfCalls;
            std::lock_guard inner(handles);
            other.reset();
            self.reset();
        });
        other = feed->listen([&](const VoltageReadings&) { ++otherCalls; });
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(handles);
        return !self && !other;
    }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 0);
}

// A reload changes the interval while a subscriber and a listener stay:
// the new pace from the next round on (not after one more round at an
// hour's pace), the subscription kept and its event ids going on.
TEST(LiveFeed, AChangedIntervalSetsThePaceFromTheNextRoundOn) {
    const struct {
        const char* what;
        std::chrono::milliseconds from, to;
        bool roundsGoOn;
    } cases[] = {
        {"an hour to 10 ms", 1h, 10ms, true},
        {"10 ms to an hour", 10ms, 1h, false},
        {"10 ms to 20 ms", 10ms, 20ms, true},
        {"unchanged", 10ms, 10ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(every(c.from));
        auto subscriber = f.feed->subscribe();
        std::atomic<int> heard{0};
        auto listener = f.feed->listen([&](const VoltageReadings&) { ++heard; });
        std::shared_ptr<const LiveEvent> before;
        ASSERT_TRUE(eventually([&] { return (before = subscriber->takeEvent()) != nullptr; }));

        f.feed->setInterval(c.to);
        EXPECT_EQ(f.feed->interval(), c.to);
        const uint64_t rounds = f.feed->rounds();
        if (c.roundsGoOn) {
            ASSERT_TRUE(eventually([&] { return f.feed->rounds() >= rounds + 3 && heard >= 3; }));
            std::shared_ptr<const LiveEvent> after;
            ASSERT_TRUE(eventually([&] { return (after = subscriber->takeEvent()) != nullptr; }));
            EXPECT_GT(after->id, before->id);
        } else {
            std::this_thread::sleep_for(60ms);
            EXPECT_LE(f.feed->rounds(), rounds + 1);  // at most the round that was running
        }
        EXPECT_EQ(f.feed->subscribers(), 1u);
    }
}

// A feed whose rounds send no status event, so only snapshots are seen.
std::shared_ptr<LiveFeed> snapshotsOnly() {
    return std::make_shared<LiveFeed>(every(1h), []() -> RoundOutcome { return {kAllRead, std::nullopt}; });
}

std::string snapshot(const std::string& name, int n) {
    return "event: " + name + "\ndata: {\"n\":" + std::to_string(n) + "}\n\n";
}

void publishNumbered(LiveFeed& feed, const std::string& name, int n) {
    feed.publishSnapshot(name, "{\"n\":" + std::to_string(n) + "}\n");
}

// Each name keeps its newest document: a newcomer gets it at once, a slow
// subscriber the newest of each name and no backlog, a quick one each.
TEST(LiveFeed, SnapshotsAreLatestWinsPerName) {
    auto feed = snapshotsOnly();
    publishNumbered(*feed, "guards", 1);  // before anyone subscribed
    auto slow = feed->subscribe();
    auto quick = feed->subscribe();
    std::atomic<int> quickWakes{0};
    quick->setWake([&] { ++quickWakes; });
    EXPECT_EQ(quickWakes, 1);
    EXPECT_EQ(quick->take(), snapshot("guards", 1));

    publishNumbered(*feed, "guards", 2);
    EXPECT_EQ(quick->take(), snapshot("guards", 2));
    publishNumbered(*feed, "journal", 1);
    publishNumbered(*feed, "guards", 3);
    EXPECT_EQ(quick->take(), snapshot("journal", 1) + snapshot("guards", 3));
    EXPECT_EQ(quick->take(), "");

    EXPECT_EQ(slow->take(), snapshot("guards", 3) + snapshot("journal", 1));
    EXPECT_EQ(slow->take(), "");
    auto late = feed->subscribe();
    EXPECT_EQ(late->take(), snapshot("guards", 3) + snapshot("journal", 1));
    // A subscriber that is no stream is handed status events only.
    publishNumbered(*feed, "guards", 4);
    EXPECT_EQ(late->takeEvent(), nullptr);
    EXPECT_EQ(late->take(), "");
}

// After the status event of the same take, and multi-line documents as
// data lines, like the status event.
TEST(LiveFeed, SnapshotsFollowTheStatusEvent) {
    Fixture f(every(1h));
    auto subscriber = f.feed->subscribe();
    ASSERT_TRUE(eventually([&] { return f.rounds == 1; }));
    f.feed->publishSnapshot("guards", "a\nb\n");
    EXPECT_EQ(subscriber->take(), "id: 1\ndata: {\"n\":1}\n\n" + kAllReadEvent + "event: guards\ndata: a\ndata: b\n\n");
}

// Publishers on several threads, a subscriber taking meanwhile: whatever it
// skipped, the last thing it sees of each name is that name's newest.
TEST(LiveFeed, ASubscriberNeverMissesTheNewestSnapshot) {
    auto feed = snapshotsOnly();
    auto subscriber = feed->subscribe();
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader([&] {
        while (!done) seen += subscriber->take();
    });
    constexpr int kCount = 2000;
    std::vector<std::thread> writers;
    for (const char* name : {"guards", "journal"})
        writers.emplace_back([&feed, name] {
            for (int n = 1; n <= kCount; ++n) publishNumbered(*feed, name, n);
        });
    for (std::thread& w : writers) w.join();
    done = true;
    reader.join();
    seen += subscriber->take();
    for (const char* name : {"guards", "journal"}) {
        const std::string last = snapshot(name, kCount);
        ASSERT_NE(seen.rfind(last), std::string::npos) << name;
        EXPECT_EQ(seen.find("event: " + std::string(name), seen.rfind(last) + 1), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace relaisd
