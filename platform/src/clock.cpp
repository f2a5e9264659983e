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

}  // namespace platform
