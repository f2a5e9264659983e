/*
 * Stores writes to a 32-bit address space as a map from start address to a run of bytes. A write
 * extends the run it overlaps or touches, or starts a new one, then swallows later runs it
 * reaches. Because runs therefore never overlap or touch, a read needs to look in one run only,
 * and the byte count is a plain sum.
 */
#include "sparse_ram.h"

#include <algorithm>
#include <cstring>

namespace phonesim {
namespace {

// One past the top address, which needs 64 bits to hold.
constexpr uint64_t kSpace = uint64_t{1} << 32;

}  // namespace

bool SparseRam::write(uint32_t address, const uint8_t* data, size_t length) {
    const uint64_t start = address;
    if (length > kSpace - start) return false;
    // Must return before the emplace below, or an empty run would enter the map.
    if (length == 0) return true;
    const uint64_t end = start + length;

    // The run that holds or touches the start grows in place; a sequential upload then costs
    // no copies of what came before.
    auto it = runs_.upper_bound(start);
    // Only the run before can reach start; >= also joins one ending exactly there.
    if (it != runs_.begin() && std::prev(it)->first + std::prev(it)->second.size() >= start)
        --it;
    else
        it = runs_.emplace(start, Bytes{}).first;
    const uint64_t base = it->first;
    Bytes& run = it->second;

    // Later runs that the new bytes reach or touch are folded in; only their tails past the
    // write survive.
    uint64_t newEnd = std::max<uint64_t>(base + run.size(), end);
    std::vector<std::map<uint64_t, Bytes>::iterator> folded;
    for (auto next = std::next(it); next != runs_.end() && next->first <= newEnd; ++next) {
        newEnd = std::max<uint64_t>(newEnd, next->first + next->second.size());
        folded.push_back(next);
    }
    run.resize(static_cast<size_t>(newEnd - base));
    // The new data is copied after these old bytes, so it wins where they overlap.
    for (auto f : folded) {
        std::memcpy(run.data() + (f->first - base), f->second.data(), f->second.size());
        runs_.erase(f);
    }
    std::memcpy(run.data() + (start - base), data, length);
    return true;
}

std::optional<SparseRam::Bytes> SparseRam::read(uint32_t address, size_t length) const {
    const uint64_t start = address;
    if (length > kSpace - start) return std::nullopt;
    if (length == 0) return Bytes{};
    auto it = runs_.upper_bound(start);
    if (it == runs_.begin()) return std::nullopt;
    --it;
    const uint64_t runEnd = it->first + it->second.size();
    // Also catches a start in the gap after the run.
    if (start + length > runEnd) return std::nullopt;
    const auto from = it->second.begin() + static_cast<std::ptrdiff_t>(start - it->first);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
}

uint64_t SparseRam::written() const {
    uint64_t total = 0;
    for (const auto& [start, run] : runs_) total += run.size();
    return total;
}

void SparseRam::copyInto(Bytes& out) const {
    for (const auto& [start, run] : runs_) {
        if (start >= out.size()) break;
        std::memcpy(out.data() + start, run.data(), std::min<uint64_t>(run.size(), out.size() - start));
    }
}

}  // namespace phonesim
