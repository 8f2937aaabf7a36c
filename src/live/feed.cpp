#include "live/feed.h"

#include <algorithm>
#include <utility>

namespace relaisd {
namespace {

// Every line of the document as a data line (the document's own final line
// feed ends the last one), then the empty line that ends the event.
void appendDataLines(std::string& out, const std::string& document) {
    std::size_t start = 0;
    while (start < document.size()) {
        std::size_t end = document.find('\n', start);
        if (end == std::string::npos) end = document.size();
        out += "data: ";
        out.append(document, start, end - start);
        out += '\n';
        start = end + 1;
    }
    out += '\n';
}

// One status event of the stream: its id, then the document.
std::string eventText(uint64_t id, const std::string& document) {
    std::string out = "id: " + std::to_string(id) + "\n";
    appendDataLines(out, document);
    return out;
}

// A snapshot carries no id, so the stream's last event ID stays the status
// event's (as with "readings").
std::string snapshotText(const std::string& name, const std::string& document) {
    std::string out = "event: " + name + "\n";
    appendDataLines(out, document);
    return out;
}

// The subscriber's (or the feed's) snapshot of that name replaced, or added.
void keepNewest(std::vector<std::shared_ptr<const SnapshotEvent>>& kept,
                const std::shared_ptr<const SnapshotEvent>& event) {
    for (auto& old : kept) {
        if (old->name != event->name) continue;
        old = event;
        return;
    }
    kept.push_back(event);
}

// After each status event, in the same write: which of its voltages were
// read, since a failed read is 0 in the document itself.
std::string readingsEventText(const ReadingValidity& valid) {
    std::string out = "event: readings\ndata: {\"valid\":[";
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (i > 0) out += ',';
        out += valid[i] ? "true" : "false";
    }
    out += "]}\n\n";
    return out;
}

// Called with the feed's lock held; the transport's wake only posts.
void wakeLocked(Subscription& s) {
    if (s.wakeQueued || !s.wake) return;
    s.wakeQueued = true;
    s.wake();
}

}  // namespace

Subscription::Subscription(std::shared_ptr<LiveFeed> f) : feed(std::move(f)) {}

Subscription::~Subscription() { feed->remove(this); }

void Subscription::setWake(std::function<void()> w) {
    std::lock_guard guard(feed->lock_);
    wake = std::move(w);
    if (pending || !pendingSnapshots.empty() || keepAlive) wakeLocked(*this);
}

std::string Subscription::take() {
    std::lock_guard guard(feed->lock_);
    wakeQueued = false;
    if (pending || !pendingSnapshots.empty()) {
        std::string bytes = pending ? pending->text : std::string();
        for (const auto& snapshot : pendingSnapshots) bytes += snapshot->text;
        pending.reset();
        pendingSnapshots.clear();
        keepAlive = false;
        return bytes;
    }
    if (keepAlive) {
        keepAlive = false;
        return ": \n\n";
    }
    return {};
}

std::shared_ptr<const LiveEvent> Subscription::takeEvent() {
    std::lock_guard guard(feed->lock_);
    wakeQueued = false;
    keepAlive = false;
    pendingSnapshots.clear();
    return std::exchange(pending, nullptr);
}

RoundListener::RoundListener(std::shared_ptr<LiveFeed> f, std::function<void(const VoltageReadings&)> callback)
    : feed(std::move(f)), onRound(std::move(callback)) {}

RoundListener::~RoundListener() { feed->remove(this); }

LiveFeed::LiveFeed(LiveFeedSettings s, SamplingRound round)
    : settings_(s), round_(std::move(round)), interval_(s.interval) {}

LiveFeed::~LiveFeed() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Subscription> LiveFeed::subscribe() {
    std::lock_guard guard(lock_);
    if (subscribers_.size() >= settings_.maxSubscribers) return nullptr;
    auto subscriber = std::make_shared<Subscription>(shared_from_this());
    subscribers_.push_back(subscriber.get());
    subscriber->pending = latest_;  // while the rounds run: the newest event at once
    subscriber->pendingSnapshots = snapshots_;
    startLocked();
    return subscriber;
}

std::shared_ptr<RoundListener> LiveFeed::listen(std::function<void(const VoltageReadings&)> onRound) {
    auto listener = std::make_shared<RoundListener>(shared_from_this(), std::move(onRound));
    std::lock_guard guard(lock_);
    listeners_.push_back(listener.get());
    startLocked();
    return listener;
}

void LiveFeed::startLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void LiveFeed::remove(Subscription* subscriber) {
    std::lock_guard guard(lock_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
    if (!wantedLocked()) wake_.notify_all();
}

void LiveFeed::remove(RoundListener* listener) {
    std::unique_lock guard(lock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    if (!wantedLocked()) wake_.notify_all();
    // A call in progress may still use the listener; the sampler itself
    // (a listener that ends from its own onRound) cannot wait for it.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    listenersTold_.wait(guard, [this] { return !tellingListeners_; });
}

void LiveFeed::noteToggle() {
    std::lock_guard guard(lock_);
    ++toggles_;
}

uint64_t LiveFeed::toggles() const {
    std::lock_guard guard(lock_);
    return toggles_;
}

void LiveFeed::publish(const std::string& document, const VoltageReadings& readings, uint64_t basis) {
    std::lock_guard guard(lock_);
    if (!wantedLocked()) return;  // no rounds run, so no newest event is kept
    publishLocked(document, validityOf(readings), basis);
}

void LiveFeed::publishSnapshot(const std::string& name, const std::string& document) {
    auto event = std::make_shared<const SnapshotEvent>(SnapshotEvent{name, snapshotText(name, document)});
    std::lock_guard guard(lock_);
    keepNewest(snapshots_, event);
    if (subscribers_.empty()) return;
    lastEvent_ = std::chrono::steady_clock::now();
    for (Subscription* s : subscribers_) {
        keepNewest(s->pendingSnapshots, event);
        s->keepAlive = false;
        wakeLocked(*s);
    }
}

std::size_t LiveFeed::subscribers() const {
    std::lock_guard guard(lock_);
    return subscribers_.size();
}

uint64_t LiveFeed::rounds() const {
    std::lock_guard guard(lock_);
    return rounds_;
}

void LiveFeed::setInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard guard(lock_);
        interval_ = interval;
    }
    wake_.notify_all();  // the sampler may wait for a round due at the old pace
}

std::chrono::milliseconds LiveFeed::interval() const {
    std::lock_guard guard(lock_);
    return interval_;
}

void LiveFeed::publishLocked(const std::string& document, const ReadingValidity& valid, uint64_t basis) {
    if (basis < sentBasis_) return;  // read before a toggle whose document is already out
    sentBasis_ = basis;
    const uint64_t id = nextId_++;
    auto event = std::make_shared<const LiveEvent>(
        LiveEvent{id, document, valid, eventText(id, document) + readingsEventText(valid)});
    latest_ = event;
    lastEvent_ = std::chrono::steady_clock::now();
    for (Subscription* s : subscribers_) {
        s->pending = event;
        s->keepAlive = false;
        wakeLocked(*s);
    }
}

void LiveFeed::keepAliveLocked() {
    lastEvent_ = std::chrono::steady_clock::now();
    for (Subscription* s : subscribers_) {
        if (s->pending || !s->pendingSnapshots.empty()) continue;
        s->keepAlive = true;
        wakeLocked(*s);
    }
}

void LiveFeed::tellListeners(std::unique_lock<std::mutex>& guard, const VoltageReadings& readings) {
    if (listeners_.empty()) return;
    const std::vector<RoundListener*> listeners = listeners_;
    tellingListeners_ = true;
    for (RoundListener* listener : listeners) {
        // One that ended meanwhile is gone (its destructor waits for us
        // only while it is still listed).
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
        guard.unlock();
        listener->onRound(readings);
        guard.lock();
    }
    tellingListeners_ = false;
    listenersTold_.notify_all();
}

void LiveFeed::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock guard(lock_);
    bool active = false;
    Clock::time_point next;
    Clock::time_point began;  // when the last round was due
    std::chrono::milliseconds pace = interval_;
    while (true) {
        // No subscriber, no listener: sleep without a timer until one comes.
        wake_.wait(guard, [this] { return stop_ || wantedLocked(); });
        if (stop_) return;
        auto now = Clock::now();
        if (!active) {
            active = true;  // the first subscriber gets a round at once
            next = now;
            began = now;
            lastEvent_ = now;
            pace = interval_;
        }
        if (interval_ != pace) {
            // The new pace from the next round on, not only after one more
            // round at the old one (up to a minute away).
            pace = interval_;
            next = std::max(began + pace, now);
        }
        if (now >= next) {
            began = next;
            const uint64_t basis = toggles_;
            guard.unlock();
            RoundOutcome outcome = round_();
            outcome.readings = finiteReadings(outcome.readings);
            guard.lock();
            ++rounds_;
            // Without a subscriber too, while listeners keep the rounds
            // running: a newcomer then gets the newest event at once.
            if (outcome.document) publishLocked(*outcome.document, validityOf(outcome.readings), basis);
            tellListeners(guard, outcome.readings);
            // A fixed schedule: a late round does not shift the later ones,
            // and rounds missed meanwhile are skipped, not made up.
            next += pace;
            now = Clock::now();
            while (next <= now) next += pace;
        } else if (!subscribers_.empty() && now >= lastEvent_ + settings_.keepAlive) {
            keepAliveLocked();
        } else {
            // Keep-alive comments only for the stream; a listener needs none.
            const auto until = subscribers_.empty() ? next : std::min(next, lastEvent_ + settings_.keepAlive);
            wake_.wait_until(guard, until, [this, pace] { return stop_ || !wantedLocked() || interval_ != pace; });
        }
        if (!wantedLocked()) {
            active = false;
            latest_.reset();  // stale by the time someone subscribes again
        }
    }
}

}  // namespace relaisd
