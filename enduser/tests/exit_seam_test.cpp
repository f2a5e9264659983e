// The exit path: the engine threads are stopped and waited for before the engine is shut down,
// so no engine call runs into a destroyed engine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enduser/exit_seam.h"

namespace {

// The engine as the fakes see it: every call and the shut-down are written down in order; a
// call after the shut-down is a fault.
struct FakeEngine {
    std::mutex lock;
    std::vector<std::string> events;
    bool destroyed = false;
    int callsAfterShutdown = 0;

    void Record(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    void Call(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        if (destroyed) ++callsAfterShutdown;
        events.push_back(name);
    }
    void BeforeExit() {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back("BeforeExit");
        destroyed = true;
    }
};

// A worker inside a long engine call when the exit comes: it finishes that call and starts no other.
class FakeWorkers : public enduser::EngineWorkers {
public:
    explicit FakeWorkers(FakeEngine& engine) : engine_(engine) {
        thread_ = std::thread([this] {
            engine_.Call("Update begins");
            {
                std::unique_lock<std::mutex> guard(lock_);
                inside_ = true;
                changed_.notify_all();
                changed_.wait(guard, [this] { return stop_; });
            }
            // The call ends after the stop request, a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            engine_.Call("Update ends");
            std::lock_guard<std::mutex> guard(lock_);
            if (!stop_) engine_.Call("next call");
        });
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return inside_; });
    }
    ~FakeWorkers() override {
        if (thread_.joinable()) thread_.join();
    }
    void RequestStop() override {
        engine_.Record("RequestStop");
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        changed_.notify_all();
    }
    void WaitForStop() override {
        thread_.join();
        engine_.Record("stopped");
    }

private:
    FakeEngine& engine_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool stop_ = false;
    std::thread thread_;
};

TEST(EngineExit, StopsAndWaitsForTheWorkersBeforeTheShutdown) {
    FakeEngine engine;
    FakeWorkers workers(engine);
    enduser::EngineExit exit([&] { engine.BeforeExit(); });
    exit.SetWorkers(&workers);
    exit.Run();
    exit.Run();  // only the first acts
    const std::vector<std::string> expected = {"Update begins", "RequestStop", "Update ends", "stopped", "BeforeExit"};
    EXPECT_EQ(engine.events, expected);
    EXPECT_EQ(engine.callsAfterShutdown, 0);
}

TEST(EngineExit, WithoutWorkersOnlyTheShutdown) {
    FakeEngine engine;
    enduser::EngineExit exit([&] { engine.BeforeExit(); });
    exit.Run();
    EXPECT_EQ(engine.events, std::vector<std::string>{"BeforeExit"});
}

}  // namespace
