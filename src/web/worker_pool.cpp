/*
 * Runs posted tasks on a fixed set of threads that take them from one mutex-guarded deque. busy_
 * counts the tasks being run, so tryPost can cap running plus waiting tasks together.
 */
#include "web/worker_pool.h"

namespace relaisd {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueCapacity, std::function<void()> onStart)
    : capacity_(queueCapacity) {
    // Zero threads is raised to one, so a posted task always has a thread to run it.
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
        // Waiting tasks are destroyed under the lock. Running ones finish, and each thread then
        // returns at its next wait because stopping_ is checked before the queue.
        queue_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool WorkerPool::tryPost(std::function<void()>& task) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Running plus waiting tasks never exceed threads + capacity.
        if (stopping_ || queue_.size() + busy_ >= capacity_ + threads_.size()) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        task();
        task = nullptr;  // drop what the task holds before counting it done
        std::lock_guard<std::mutex> guard(lock_);
        --busy_;
    }
}

}  // namespace relaisd
