// A fixed set of threads that run request handlers, with a bounded queue:
// when every thread is busy and the queue is full a task is refused, so a
// flood of slow requests costs a fixed amount of memory and threads. Each
// owner (a peer address) holds a bounded share, and a full pool makes room
// for an owner holding less by refusing the newest waiting task of the owner
// holding most: one greedy client cannot keep a fresh one out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaisd {

struct PoolTask {
    std::string owner;                                   // whose share it counts against
    std::shared_ptr<const std::atomic<bool>> cancelled;  // set once nobody waits for the answer
    std::function<void()> run;                           // on a worker
    std::function<void()> refuse;                        // instead of run: displaced or cancelled before it started
};

struct WorkerPool {
    // Each thread runs onStart first (e.g. to set its own scheduling priority).
    WorkerPool(std::size_t threads, std::size_t queueCapacity, std::size_t ownerShare,
               const std::function<void()>& onStart = {});
    ~WorkerPool();  // lets the running tasks finish, drops the waiting ones
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task, or returns false (task untouched) when its owner has
    // its share or the pool is full and nobody holds more than the owner.
    // A displaced task's refuse runs on the calling thread.
    bool tryPost(PoolTask& task);

  private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<PoolTask> queue_;
    std::map<std::string, std::size_t> held_;  // running plus waiting tasks per owner
    std::size_t capacity_;
    std::size_t ownerShare_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace relaisd
