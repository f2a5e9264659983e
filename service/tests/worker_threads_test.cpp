// The controllers' worker threads: waiting for the workers, the close run that waits for them
// itself, and the joins when the set goes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "quiltor/worker_threads.h"

namespace quiltor {
namespace {

constexpr int kWorkers = 8;

// Starts workers that each wait for the gate and then count themselves.
void StartGated(WorkerThreads& workers, std::shared_future<void> gate, std::atomic<int>& ended) {
    for (int i = 0; i < kWorkers; ++i)
        workers.Start([gate, &ended] {
            gate.wait();
            ++ended;
        });
}

TEST(WorkerThreads, WaitsForWorkersStillRunning) {
    WorkerThreads workers;
    for (int round = 0; round < 3; ++round) {  // later rounds reap the ended workers of the earlier
        std::promise<void> open;
        std::atomic<int> ended{0};
        StartGated(workers, open.get_future().share(), ended);
        std::thread opener([&open] { open.set_value(); });
        workers.WaitForWorkers();
        EXPECT_EQ(ended, kWorkers) << round;
        opener.join();
    }
}

TEST(WorkerThreads, CloseRunWaitsForTheWorkersAndRunsOnce) {
    WorkerThreads workers;
    std::promise<void> open;
    std::atomic<int> ended{0};
    StartGated(workers, open.get_future().share(), ended);
    std::atomic<int> seenByClose{-1};
    std::atomic<int> closeRuns{0};
    workers.StartClose([&] {
        workers.WaitForWorkers();
        seenByClose = ended.load();
        ++closeRuns;
    });
    workers.StartClose([&] { ++closeRuns; });  // already closing
    std::thread opener([&open] { open.set_value(); });
    workers.WaitForWorkersAndClose();
    EXPECT_EQ(seenByClose, kWorkers);
    EXPECT_EQ(closeRuns, 1);
    opener.join();
}

TEST(WorkerThreads, GoingJoinsWorkersStillRunning) {
    std::promise<void> open;
    std::atomic<int> ended{0};
    std::thread opener;
    {
        WorkerThreads workers;
        StartGated(workers, open.get_future().share(), ended);
        opener = std::thread([&open] { open.set_value(); });
    }
    EXPECT_EQ(ended, kWorkers);
    opener.join();
}

}  // namespace
}  // namespace quiltor
