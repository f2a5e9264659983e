#pragma once
// A bounded first-in first-out store of received packets. When full, the oldest record goes.
// A waiter blocks on a condition variable instead of polling.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace diaglink {

// One received packet as posted by the read thread (check bytes still at the end for HDLC frames),
// sized to the packet.
struct DiagPacketRecord {
    static constexpr size_t kMaxBytes = 4096;
    std::vector<uint8_t> bytes;
    uint16_t length() const { return static_cast<uint16_t>(bytes.size()); }
};

class CResponseQueue {
public:
    static constexpr size_t kDefaultCapacity = 4096;
    explicit CResponseQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // Copies at most DiagPacketRecord::kMaxBytes of the packet.
    bool Push(const uint8_t* bytes, size_t length);
    bool Push(const DiagPacketRecord& record) { return Push(record.bytes.data(), record.bytes.size()); }
    bool Pop(DiagPacketRecord& out);
    // Pops the oldest record, waiting until the deadline for one to arrive.
    bool WaitPop(DiagPacketRecord& out, std::chrono::steady_clock::time_point deadline);
    bool Clear();
    bool IsEmpty() const;
    size_t GetCount() const;
    size_t Capacity() const { return capacity_; }
    // Records dropped because the queue was full (for tests and diagnostics).
    size_t Dropped() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<DiagPacketRecord> records_;
    size_t dropped_ = 0;
};

}  // namespace diaglink
