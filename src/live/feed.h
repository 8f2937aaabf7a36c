// The push side of the live data: the subscribers of the event stream and
// the one sampling round they share. The round runs every interval only
// while at least one subscriber exists; with none the sampler thread sleeps
// without a timer. Each subscriber holds only the newest event it has not
// taken yet, so a slow one never delays the sampler or the others.
//
// Beside the status events the feed keeps named snapshots ("event: guards",
// ...): per name only the newest, handed to a subscriber at once and again
// after each change, latest-wins like the status event.
//
// Parts of the daemon that want the readings of every round (the MQTT link,
// guards) listen instead (docs/live-data.md, "Other consumers"): a listener
// takes no place of the stream. Hold a Subscription or a RoundListener only
// while its data has somewhere to go, since holding one keeps the rounds
// running.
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

#include "live/voltage_readings.h"

namespace relaisd {

struct LiveFeed;

// One published status document: a round's, or a toggle's answer.
struct LiveEvent {
    uint64_t id = 0;          // counts from 1 per daemon run
    std::string document;     // the status document as /api/status sends it (final line feed included)
    ReadingValidity valid{};  // which of its voltages were read (a failed read is 0 in the document)
    std::string text;         // the stream's bytes: the status event, then the "readings" event
};

// One named snapshot event: the newest document of its kind.
struct SnapshotEvent {
    std::string name;  // the event's type, as in "event: <name>"
    std::string text;  // the stream's bytes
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
    // The bytes to send now: the newest status event, then the newest
    // snapshot of each name not taken yet; or a keep-alive comment; or
    // nothing. Events it never took are dropped.
    std::string take();
    // For a subscriber that is no event stream: the newest status event not
    // taken yet, or nullptr. Keep-alive comments and snapshots are not
    // handed out here (and dropped).
    std::shared_ptr<const LiveEvent> takeEvent();

    const std::shared_ptr<LiveFeed> feed;
    // The rest is guarded by the feed's lock.
    std::shared_ptr<const LiveEvent> pending;
    std::vector<std::shared_ptr<const SnapshotEvent>> pendingSnapshots;  // one per name at most
    bool keepAlive = false;
    bool wakeQueued = false;
    std::function<void()> wake;
};

// A consumer inside the daemon that gets the readings of every round.
// Ends its listening when destroyed; that waits for a call of onRound in
// progress on another thread, so never destroy it while holding a lock that
// onRound takes.
struct RoundListener {
    RoundListener(std::shared_ptr<LiveFeed> feed, std::function<void(const VoltageReadings&)> onRound);
    ~RoundListener();
    RoundListener(const RoundListener&) = delete;
    RoundListener& operator=(const RoundListener&) = delete;

    const std::shared_ptr<LiveFeed> feed;
    const std::function<void(const VoltageReadings&)> onRound;
};

struct LiveFeedSettings {
    std::chrono::milliseconds interval{1000};    // the first one; setInterval changes it
    std::chrono::milliseconds keepAlive{15000};  // a comment when no event went out for this long
    std::size_t maxSubscribers = 1024;
};

// What one round read: the voltages (nothing where a read failed or was not
// finite) and the status document (with its final line feed), or no
// document when it cannot be written.
struct RoundOutcome {
    VoltageReadings readings;
    std::optional<std::string> document;
};
using SamplingRound = std::function<RoundOutcome()>;

struct LiveFeed : std::enable_shared_from_this<LiveFeed> {
    LiveFeed(LiveFeedSettings settings, SamplingRound round);
    ~LiveFeed();  // stops the sampler thread
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // A new subscriber, or nullptr when there are maxSubscribers already.
    // The first one starts a round at once.
    std::shared_ptr<Subscription> subscribe();

    // Keeps the rounds running while the handle lives; takes no stream place.
    // onRound runs on the sampler thread after each round, without the
    // feed's lock held (it may take the hardware lock).
    std::shared_ptr<RoundListener> listen(std::function<void(const VoltageReadings&)> onRound);

    // Documents that change what subscribers see outside the rounds (a
    // toggle) are published at once. `basis` is toggles() read before the
    // document's readings began: a document older than one already sent is
    // dropped, so a round that read the relays before a toggle cannot
    // overwrite that toggle's document.
    void noteToggle();
    uint64_t toggles() const;
    void publish(const std::string& document, const VoltageReadings& readings, uint64_t basis);

    // The newest document of the snapshot `name` (a plain event name:
    // letters, digits, '_' or '-'): kept for subscribers to come, and
    // replacing any of that name a subscriber has not taken yet. Sent
    // whether or not the rounds run; starts none.
    void publishSnapshot(const std::string& name, const std::string& document);

    std::size_t subscribers() const;  // the stream's, listeners not counted
    uint64_t rounds() const;          // rounds run so far

    // A new interval (a reload) while subscribers and listeners stay: the
    // next round is due one new interval after the last one began, at once
    // when that time has passed, and the schedule goes on from there.
    void setInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds interval() const;

  private:
    friend struct Subscription;
    friend struct RoundListener;
    void remove(Subscription* subscriber);
    void remove(RoundListener* listener);
    bool wantedLocked() const { return !subscribers_.empty() || !listeners_.empty(); }
    void startLocked();
    void publishLocked(const std::string& document, const ReadingValidity& valid, uint64_t basis);
    void tellListeners(std::unique_lock<std::mutex>& guard, const VoltageReadings& readings);
    void keepAliveLocked();
    void run();

    const LiveFeedSettings settings_;
    const SamplingRound round_;
    mutable std::mutex lock_;
    std::chrono::milliseconds interval_;  // under lock_; the sampler thread reads it each time it wakes
    std::condition_variable wake_;
    std::vector<Subscription*> subscribers_;
    std::vector<RoundListener*> listeners_;
    bool tellingListeners_ = false;  // the sampler calls onRound, without the lock
    std::condition_variable listenersTold_;
    std::shared_ptr<const LiveEvent> latest_;                      // while the rounds run: the newest event
    std::vector<std::shared_ptr<const SnapshotEvent>> snapshots_;  // the newest of each name, kept for good
    uint64_t nextId_ = 1;
    uint64_t toggles_ = 0;
    uint64_t sentBasis_ = 0;
    uint64_t rounds_ = 0;
    std::chrono::steady_clock::time_point lastEvent_{};
    bool stop_ = false;
    std::thread thread_;  // started with the first subscriber
};

}  // namespace relaisd
