#pragma once
// The phone's RAM as the boot loader fills it: only written bytes are kept, as runs of adjacent
// bytes, so a write anywhere in the 32-bit space costs what it writes and no more.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace phonesim {

class SparseRam {
public:
    using Bytes = std::vector<uint8_t>;
    // False (and nothing stored) when the range runs past the end of the 32-bit space.
    bool write(uint32_t address, const uint8_t* data, size_t length);
    // std::nullopt when any byte of the range was never written or lies past the 32-bit space.
    std::optional<Bytes> read(uint32_t address, size_t length) const;
    void clear() { runs_.clear(); }
    // The address just past the highest byte written (0 when nothing was).
    uint64_t extent() const { return runs_.empty() ? 0 : runs_.rbegin()->first + runs_.rbegin()->second.size(); }
    // How many bytes were written (each counted once).
    uint64_t written() const;
    // Copies every byte written below out.size() into out at its address.
    void copyInto(Bytes& out) const;
    size_t runCount() const { return runs_.size(); }
    // Start address -> bytes, in address order; runs neither overlap nor touch.
    const std::map<uint64_t, Bytes>& runs() const { return runs_; }

private:
    // Touching runs are merged.
    std::map<uint64_t, Bytes> runs_;
};

}  // namespace phonesim
