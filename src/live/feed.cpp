#include "live/feed.h"

#include <algorithm>
#include <utility>

namespace relaisd {
namespace {

// One event of the stream: its id, then every line of the document as a
// data line (the document's own final line feed ends the last one).
std::string eventText(uint64_t id, const std::string& document) {
    std::string out = "id: " + std::to_string(id) + "\n";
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
    if (pending || keepAlive) wakeLocked(*this);
}

std::string Subscription::take() {
    std::lock_guard guard(feed->lock_);
    wakeQueued = false;
    if (pending) {
        std::string bytes = pending->text;
        pending.reset();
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
    return std::exchange(pending, nullptr);
}

LiveFeed::LiveFeed(LiveFeedSettings s, SamplingRound round) : settings(s), round_(std::move(round)) {}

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
    if (subscribers_.size() >= settings.maxSubscribers) return nullptr;
    auto subscriber = std::make_shared<Subscription>(shared_from_this());
    subscribers_.push_back(subscriber.get());
    subscriber->pending = latest_;  // while the rounds run: the newest event at once
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
    return subscriber;
}

void LiveFeed::remove(Subscription* subscriber) {
    std::lock_guard guard(lock_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
    if (subscribers_.empty()) wake_.notify_all();
}

void LiveFeed::noteToggle() {
    std::lock_guard guard(lock_);
    ++toggles_;
}

uint64_t LiveFeed::toggles() const {
    std::lock_guard guard(lock_);
    return toggles_;
}

void LiveFeed::publish(const std::string& document, uint64_t basis) {
    std::lock_guard guard(lock_);
    if (subscribers_.empty()) return;
    publishLocked(document, basis);
}

std::size_t LiveFeed::subscribers() const {
    std::lock_guard guard(lock_);
    return subscribers_.size();
}

uint64_t LiveFeed::rounds() const {
    std::lock_guard guard(lock_);
    return rounds_;
}

void LiveFeed::publishLocked(const std::string& document, uint64_t basis) {
    if (basis < sentBasis_) return;  // read before a toggle whose document is already out
    sentBasis_ = basis;
    const uint64_t id = nextId_++;
    auto event = std::make_shared<const LiveEvent>(LiveEvent{id, document, eventText(id, document)});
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
        if (s->pending) continue;
        s->keepAlive = true;
        wakeLocked(*s);
    }
}

void LiveFeed::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock guard(lock_);
    bool active = false;
    Clock::time_point next;
    while (true) {
        // No subscriber: sleep without a timer until one comes.
        wake_.wait(guard, [this] { return stop_ || !subscribers_.empty(); });
        if (stop_) return;
        auto now = Clock::now();
        if (!active) {
            active = true;  // the first subscriber gets a round at once
            next = now;
            lastEvent_ = now;
        }
        if (now >= next) {
            const uint64_t basis = toggles_;
            guard.unlock();
            std::optional<std::string> document = round_();
            guard.lock();
            ++rounds_;
            if (document && !subscribers_.empty()) publishLocked(*document, basis);
            // A fixed schedule: a late round does not shift the later ones,
            // and rounds missed meanwhile are skipped, not made up.
            next += settings.interval;
            now = Clock::now();
            while (next <= now) next += settings.interval;
        } else if (now >= lastEvent_ + settings.keepAlive) {
            keepAliveLocked();
        } else {
            wake_.wait_until(guard, std::min(next, lastEvent_ + settings.keepAlive),
                             [this] { return stop_ || subscribers_.empty(); });
        }
        if (subscribers_.empty()) {
            active = false;
            latest_.reset();  // stale by the time someone subscribes again
        }
    }
}

}  // namespace relaisd
