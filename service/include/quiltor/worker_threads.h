#pragma once
// The short-lived worker threads of a dialog's controller and its close run: each started on a
// thread of its own, joined once it has ended, and waited for.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quiltor {

class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { JoinAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs body on a thread of its own; the workers that have ended are joined first.
    void Start(std::function<void()> body);
    // Runs body as the close run, on a thread of its own; once only, a later call does nothing.
    void StartClose(std::function<void()> body);
    // Waits until no worker runs and joins them; the close run itself may call it.
    void WaitForWorkers();
    // Waits until no worker runs and a close run begun has ended.
    void WaitForWorkersAndClose();
    // Joins the close run and every worker, those still running too. Never from one of them.
    void JoinAll();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void ReapLocked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Worker> workers_;
    int running_ = 0;  // workers between start and end
    bool closeRunning_ = false;
    std::thread closeThread_;
};

}  // namespace quiltor
