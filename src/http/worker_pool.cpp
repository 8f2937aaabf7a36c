#include "http/worker_pool.h"

#include <utility>
#include <vector>

namespace relaisd {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueCapacity, std::size_t ownerShare,
                       const std::function<void()>& onStart)
    : capacity_(queueCapacity), ownerShare_(ownerShare == 0 ? 1 : ownerShare) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, onStart] {
            if (onStart) onStart();
            run();
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

namespace {

std::size_t heldBy(const std::map<std::string, std::size_t>& held, const std::string& owner) {
    auto found = held.find(owner);
    return found == held.end() ? 0 : found->second;
}

void release(std::map<std::string, std::size_t>& held, const std::string& owner) {
    auto found = held.find(owner);
    if (found != held.end() && --found->second == 0) held.erase(found);
}

}  // namespace

bool WorkerPool::tryPost(PoolTask& task) {
    std::vector<std::function<void()>> refusals;  // run outside the lock
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ || heldBy(held_, task.owner) >= ownerShare_) return false;
        // Running plus waiting tasks never exceed threads + capacity.
        auto full = [this] { return queue_.size() + busy_ >= capacity_ + threads_.size(); };
        if (full()) {
            // Tasks whose asker is gone give their place back first.
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (it->cancelled && it->cancelled->load()) {
                    release(held_, it->owner);
                    refusals.push_back(std::move(it->refuse));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (full()) {
            // The newest waiting task of the owner holding most makes room, if
            // that owner holds at least two more than this one.
            auto victim = queue_.end();
            std::size_t most = 0;
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                std::size_t theirs = heldBy(held_, it->owner);
                if (theirs >= most) {
                    most = theirs;
                    victim = it;
                }
            }
            if (victim != queue_.end() && most >= heldBy(held_, task.owner) + 2) {
                release(held_, victim->owner);
                refusals.push_back(std::move(victim->refuse));
                queue_.erase(victim);
            }
        }
        if (!full()) {
            ++held_[task.owner];
            queue_.push_back(std::move(task));
            queued = true;
        }
    }
    if (queued) wake_.notify_one();
    for (auto& refuse : refusals)
        if (refuse) refuse();
    return queued;
}

void WorkerPool::run() {
    for (;;) {
        PoolTask task;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        // Work whose stream or connection is gone is not started: a status
        // document would hold the hardware lock for nobody.
        if (task.cancelled && task.cancelled->load()) {
            if (task.refuse) task.refuse();
        } else {
            task.run();
        }
        std::string owner = std::move(task.owner);
        task = PoolTask{};  // drop what the task holds before counting it done
        std::lock_guard<std::mutex> guard(lock_);
        --busy_;
        release(held_, owner);
    }
}

}  // namespace relaisd
