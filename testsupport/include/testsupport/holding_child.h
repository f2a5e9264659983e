#pragma once
// A child process that takes hold of something (a lock, a port) and keeps it until it is ended,
// for tests of what another process's hold does to us and of what its death frees.
#include <sys/types.h>

#include <functional>

namespace testsupport {

class HoldingChild {
public:
    // Forks; the child calls take() and keeps what it returns alive until it is killed. The
    // constructor returns once the child has said whether what it got converts to true.
    template <typename Take>
    explicit HoldingChild(Take take) {
        start([this, &take] {
            const auto held = take();
            tell(static_cast<bool>(held));
        });
    }
    ~HoldingChild() { End(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    bool holding() const { return holding_; }
    // Kills the child and waits for it, so what it held is free once this returns.
    void End();

private:
    void start(const std::function<void()>& inChild);  // inChild never returns in the child
    void tell(bool held);                               // answers the parent, then waits to be killed
    pid_t pid_ = -1;
    int answer_[2] = {-1, -1};
    bool holding_ = false;
};

}  // namespace testsupport
