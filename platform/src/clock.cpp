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
    // Kept within a day, so no scale turns a pause into a number the clock cannot hold.
    constexpr double kLongest = 24.0 * 3600 * 1000;
    const double wanted = static_cast<double>(duration.count()) * scale_;
    const Millis scaled(static_cast<long long>(wanted > 0 ? (wanted < kLongest ? wanted : kLongest) : 0));
    asked_ += duration.count();
    slept_ += scaled.count();
    ++calls_;
    if (scaled.count() > 0) std::this_thread::sleep_for(scaled);
}

}  // namespace platform
