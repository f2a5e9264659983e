#include "link_pacer.h"

#include <algorithm>
#include <limits>

namespace phonesim {
namespace {

constexpr uint64_t kMaxRate = 1'000'000'000'000ull;
constexpr std::chrono::nanoseconds kAhead = std::chrono::milliseconds(4);

}  // namespace

void LinkPacer::setRate(uint64_t bytesPerSecond) {
    rate_ = std::min(bytesPerSecond, kMaxRate);
    // At least three bytes' time, so a slow link still moves a byte at readyAt().
    ahead_ = rate_ ? std::max<Clock::duration>(kAhead, 3 * timeFor(1)) : Clock::duration{};
}

LinkPacer::Clock::duration LinkPacer::timeFor(uint64_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(bytes * 1'000'000'000ull / rate_));
}

size_t LinkPacer::allowance(Clock::time_point now) const {
    if (!rate_) return std::numeric_limits<size_t>::max();
    const auto room = now + ahead_ - std::max(busyUntil_, now);
    if (room <= Clock::duration{}) return 0;
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(room).count());
    // ns is at most ahead_, so the product stays far below 2^64 for the rates allowed.
    return static_cast<size_t>(ns * rate_ / 1'000'000'000ull);
}

void LinkPacer::spend(size_t bytes, Clock::time_point now) {
    if (!rate_ || bytes == 0) return;
    busyUntil_ = std::max(busyUntil_, now) + timeFor(bytes);
}

}  // namespace phonesim
