#pragma once
// One direction of a link that carries a fixed number of bytes per second. The phone asks how
// much may pass now and says how much did. The link may run a few milliseconds ahead of real
// time, so data moves in slices of that size rather than a byte per wake-up, while the long-run
// rate stays exact.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace phonesim {

class LinkPacer {
public:
    using Clock = std::chrono::steady_clock;

    // 0: unthrottled. Rates above a terabyte a second count as that.
    void setRate(uint64_t bytesPerSecond);
    uint64_t rate() const { return rate_; }
    // Bytes that may pass now (SIZE_MAX when unthrottled); when 0, readyAt() lies ahead.
    size_t allowance(Clock::time_point now) const;
    // When allowance() gives at least one byte again.
    Clock::time_point readyAt() const { return busyUntil_ - ahead_ / 2; }
    void spend(size_t bytes, Clock::time_point now);
    // An idle link: what passed before counts no more.
    void reset() { busyUntil_ = {}; }

private:
    Clock::duration timeFor(uint64_t bytes) const;

    uint64_t rate_ = 0;
    Clock::duration ahead_{};        // how far the link may run ahead of real time
    Clock::time_point busyUntil_{};  // when the link has carried everything spent so far
};

}  // namespace phonesim
