// A fixed set of threads that run request handlers, with a bounded queue:
// when every thread is busy and the queue is full a task is refused, so a
// flood of slow requests costs a fixed amount of memory and threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace relaisd {

struct WorkerPool {
    // Each thread runs onStart first (e.g. to set its own scheduling priority).
    WorkerPool(std::size_t threads, std::size_t queueCapacity, std::function<void()> onStart = {});
    ~WorkerPool();  // lets the running tasks finish, drops the waiting ones
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task, or returns false (task untouched) when the queue is full.
    bool tryPost(std::function<void()>& task);

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t capacity_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace relaisd
