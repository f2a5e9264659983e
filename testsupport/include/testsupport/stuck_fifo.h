#pragma once
// A FIFO that nobody writes to, for tests of readers that must refuse it without blocking. Should
// a reader block in its open anyway, a writer steps in after a grace period and closes at once,
// so the test ends and fails instead of hanging.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class StuckFifo {
public:
    explicit StuckFifo(std::string path);
    ~StuckFifo();
    StuckFifo(const StuckFifo&) = delete;
    StuckFifo& operator=(const StuckFifo&) = delete;
    const std::string& path() const { return path_; }
    // True when a reader was found blocked on the FIFO and had to be released.
    bool ReaderBlocked();

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool blocked_ = false;
    std::thread rescuer_;
};

}  // namespace testsupport
