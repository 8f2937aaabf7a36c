// The push side of the live data: the subscribers of the event stream and
// the one sampling round they share. The round runs every interval only
// while at least one subscriber exists; with none the sampler thread sleeps
// without a timer. Each subscriber holds only the newest event it has not
// taken yet, so a slow one never delays the sampler or the others.
//
// Any part of the daemon may subscribe (docs/live-data.md, "Other
// subscribers"): hold a Subscription only while the events have somewhere to
// go, since holding one keeps the rounds running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relaisd {

struct LiveFeed;

// One published status document: a round's, or a toggle's answer.
struct LiveEvent {
    uint64_t id = 0;       // counts from 1 per daemon run
    std::string document;  // the status document as /api/status sends it (final line feed included)
    std::string text;      // the same as one Server-Sent Event
};

// One subscriber. Ends its subscription when destroyed.
struct Subscription {
    explicit Subscription(std::shared_ptr<LiveFeed> feed);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Called whenever take() has something new, from any thread (the
    // sampler's, or the thread of a toggle) with the feed's lock held: it
    // may only hand over (post, notify), never call into the feed. Not
    // called again until the subscriber has taken. Set once, before the
    // first take().
    void setWake(std::function<void()> wake);
    // The bytes to send now: the newest event, or a keep-alive comment, or
    // nothing. Events it never took are dropped.
    std::string take();
    // For a subscriber that is no event stream: the newest event not taken
    // yet, or nullptr. Keep-alive comments are not events.
    std::shared_ptr<const LiveEvent> takeEvent();

    const std::shared_ptr<LiveFeed> feed;
    // The rest is guarded by the feed's lock.
    std::shared_ptr<const LiveEvent> pending;
    bool keepAlive = false;
    bool wakeQueued = false;
    std::function<void()> wake;
};

struct LiveFeedSettings {
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds keepAlive{15000};  // a comment when no event went out for this long
    std::size_t maxSubscribers = 1024;
};

// A round returns the status document (with its final line feed), or
// nothing when it cannot be written.
using SamplingRound = std::function<std::optional<std::string>()>;

struct LiveFeed : std::enable_shared_from_this<LiveFeed> {
    LiveFeed(LiveFeedSettings settings, SamplingRound round);
    ~LiveFeed();  // stops the sampler thread
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // A new subscriber, or nullptr when there are maxSubscribers already.
    // The first one starts a round at once.
    std::shared_ptr<Subscription> subscribe();

    // Documents that change what subscribers see outside the rounds (a
    // toggle) are published at once. `basis` is toggles() read before the
    // document's readings began: a document older than one already sent is
    // dropped, so a round that read the relays before a toggle cannot
    // overwrite that toggle's document.
    void noteToggle();
    uint64_t toggles() const;
    void publish(const std::string& document, uint64_t basis);

    std::size_t subscribers() const;
    uint64_t rounds() const;  // rounds run so far

    const LiveFeedSettings settings;

  private:
    friend struct Subscription;
    void remove(Subscription* subscriber);
    void publishLocked(const std::string& document, uint64_t basis);
    void keepAliveLocked();
    void run();

    const SamplingRound round_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Subscription*> subscribers_;
    std::shared_ptr<const LiveEvent> latest_;  // while the rounds run: the newest event
    uint64_t nextId_ = 1;
    uint64_t toggles_ = 0;
    uint64_t sentBasis_ = 0;
    uint64_t rounds_ = 0;
    std::chrono::steady_clock::time_point lastEvent_{};
    bool stop_ = false;
    std::thread thread_;  // started with the first subscriber
};

}  // namespace relaisd
