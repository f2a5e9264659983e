#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {
class RealSleeper : public Sleeper {
public:
    void SleepFor(Millis duration) override { std::this_thread::sleep_for(duration); }
};
RealSleeper realSleeper;
std::atomic<Sleeper*> current{&realSleeper};
}  // namespace

Sleeper& CurrentSleeper() { return *current.load(); }

Sleeper* SetSleeper(Sleeper* sleeper) { return current.exchange(sleeper ? sleeper : &realSleeper); }

void ScaledSleeper::SleepFor(Millis duration) {
    const auto scaled = std::chrono::duration_cast<Millis>(std::chrono::duration<double, std::milli>(duration.count() * scale_));
    asked_ += duration.count();
    slept_ += scaled.count();
    ++calls_;
    if (scaled.count() > 0) std::this_thread::sleep_for(scaled);
}

}  // namespace platform
