#pragma once
// How the program's exit ends the engine: the threads that call into it are stopped and waited for
// first, so the engine is never shut down under a running engine call.
#include <functional>

namespace enduser {

// The engine threads as the exit path sees them.
class EngineWorkers {
public:
    virtual ~EngineWorkers() = default;
    // From now on no new engine call starts; a running one is left to finish.
    virtual void RequestStop() = 0;
    // Returns once no engine call runs and none will.
    virtual void WaitForStop() = 0;
};

class EngineExit {
public:
    // beforeExit is the engine's own shut-down (Engine_BeforeExit in the program).
    explicit EngineExit(std::function<void()> beforeExit) : beforeExit_(std::move(beforeExit)) {}
    void SetWorkers(EngineWorkers* workers) { workers_ = workers; }
    // Stops and waits for the workers, then shuts the engine down; only the first call acts.
    void Run();

private:
    std::function<void()> beforeExit_;
    EngineWorkers* workers_ = nullptr;
    bool done_ = false;
};

}  // namespace enduser
