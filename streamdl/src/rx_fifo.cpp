/*
 * One mutex guards the ring and the wake-up flag, Put advances the write index and Get the read
 * index, and messages are copied both ways so no caller keeps a pointer into slots that Create may
 * replace.
 */
#include "rx_fifo.h"

#include <algorithm>

namespace streamdl {

void RxFifo::Create(size_t slots) {
    std::lock_guard lock(mutex_);
    ring_.slots.assign(std::max<size_t>(slots, 1), RxFifoMessage{});
    ring_.read = ring_.write = 0;
    woken_ = false;
}

bool RxFifo::Put(const uint8_t* bytes, size_t length) {
    {
        std::lock_guard lock(mutex_);
        // With 4 slots, read 0 and write 3, next is 0 and the fourth message is refused; storing
        // it would make a full ring look empty.
        const size_t next = (ring_.write + 1) % ring_.slots.size();
        if (next == ring_.read) return false;
        RxFifoMessage& slot = ring_.slots[ring_.write];
        const size_t kept = std::min(length, RxFifoMessage::kCapacity);
        std::copy(bytes, bytes + kept, slot.bytes.begin());
        std::fill(slot.bytes.begin() + static_cast<std::ptrdiff_t>(kept), slot.bytes.end(), uint8_t{0});
        slot.length = static_cast<uint16_t>(kept);
        ring_.write = next;
    }
    ready_.notify_all();
    return true;
}

bool RxFifo::Get(RxFifoMessage& out) {
    std::lock_guard lock(mutex_);
    if (emptyLocked()) return false;
    out = ring_.slots[ring_.read];
    ring_.read = (ring_.read + 1) % ring_.slots.size();
    return true;
}

bool RxFifo::IsEmpty() {
    std::lock_guard lock(mutex_);
    return emptyLocked();
}

void RxFifo::WaitForMessage() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return woken_ || !emptyLocked(); });
}

void RxFifo::Wake() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiter between testing its condition and falling asleep cannot
        // miss it.
        woken_ = true;
    }
    ready_.notify_all();
}

}  // namespace streamdl
