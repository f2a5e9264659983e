#pragma once
// Fixed pauses (seconds long) go through an injectable sleeper so tests run them in no time;
// protocol time-outs use the real steady clock.
#include <atomic>
#include <chrono>

namespace platform {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void SleepFor(Millis duration) = 0;
};

// The process-wide sleeper: real sleeping unless a test installed another.
Sleeper& CurrentSleeper();
// Installs a sleeper (nullptr restores the real one); returns the previous one.
Sleeper* SetSleeper(Sleeper* sleeper);
inline void PauseFor(Millis duration) { CurrentSleeper().SleepFor(duration); }

// Milliseconds since an arbitrary fixed start, as a 32-bit tick count would give.
inline long long TickMs() {
    return std::chrono::duration_cast<Millis>(SteadyClock::now().time_since_epoch()).count();
}

// A sleeper that records the pauses asked of it and returns at once.
class RecordingSleeper : public Sleeper {
public:
    void SleepFor(Millis duration) override { total += duration; ++calls; }
    Millis total{0};
    int calls = 0;
};

// A sleeper that really sleeps each pause times a scale (1: as asked), for whole runs that keep
// their waits in proportion but shorter; it adds up what was asked and what was slept. Safe to
// use from several threads.
class ScaledSleeper : public Sleeper {
public:
    explicit ScaledSleeper(double scale) : scale_(scale < 0 ? 0 : scale) {}
    void SleepFor(Millis duration) override;
    Millis Asked() const { return Millis(asked_.load()); }
    Millis Slept() const { return Millis(slept_.load()); }
    int Calls() const { return calls_.load(); }

private:
    double scale_;
    std::atomic<long long> asked_{0};
    std::atomic<long long> slept_{0};
    std::atomic<int> calls_{0};
};

}  // namespace platform
