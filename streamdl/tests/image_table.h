#pragma once
// Test helpers shared by the driver tests: a KLIB_ImageTable over bytes it owns, and a sleeper
// that keeps every fixed pause asked of it.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "klib.h"
#include "platform/clock.h"

namespace klibtest {

class OwnedImageTable {
public:
    using Bytes = std::vector<uint8_t>;

    OwnedImageTable() = default;
    OwnedImageTable(const OwnedImageTable&) = delete;
    OwnedImageTable& operator=(const OwnedImageTable&) = delete;

    OwnedImageTable& set(int slot, Bytes bytes) {
        owned_[slot] = std::move(bytes);
        table_.slot[slot] = {owned_[slot].data(), static_cast<uint32_t>(owned_[slot].size())};
        return *this;
    }
    OwnedImageTable& clear(int slot) {
        table_.slot[slot] = {nullptr, 0};
        return *this;
    }
    const Bytes& bytes(int slot) const { return owned_[slot]; }
    const KLIB_ImageTable* get() const { return &table_; }

private:
    std::array<Bytes, KLIB_IMAGE_SLOTS> owned_;
    KLIB_ImageTable table_{};
};

// Every fixed pause, in order, in milliseconds; the pauses themselves take no time.
class PauseList : public platform::Sleeper {
public:
    void SleepFor(platform::Millis duration) override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(duration.count());
    }
    std::vector<long> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    std::mutex mutex_;
    std::vector<long> pauses_;
};

}  // namespace klibtest
