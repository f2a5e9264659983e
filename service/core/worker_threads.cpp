#include "quiltor/worker_threads.h"

namespace quiltor {

void WorkerThreads::Start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    ReapLocked();
    ++running_;
    const auto it = workers_.emplace(workers_.end());
    // The new thread takes the lock only after this function released it, so *it is complete.
    it->thread = std::thread([this, it, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        it->done = true;
        --running_;
        changed_.notify_all();
    });
}

void WorkerThreads::StartClose(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (closeRunning_ || closeThread_.joinable()) return;
    closeRunning_ = true;
    closeThread_ = std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        closeRunning_ = false;
        changed_.notify_all();
    });
}

void WorkerThreads::WaitForWorkers() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    ReapLocked();
}

void WorkerThreads::WaitForWorkersAndClose() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0 && !closeRunning_; });
    ReapLocked();
}

void WorkerThreads::JoinAll() {
    if (closeThread_.joinable()) closeThread_.join();
    // Joined outside the lock: each worker takes it once more on its way out, and marks its entry
    // (a node moved, not copied, into this list) as it does.
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        all.splice(all.end(), workers_);
    }
    for (Worker& worker : all) worker.thread.join();
}

// Joins the workers that have ended; their threads are past their last step, so this never waits
// on their bodies.
void WorkerThreads::ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quiltor
