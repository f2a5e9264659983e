/*
 * A bounded first-in, first-out queue that hands copied packet records between threads. One mutex
 * guards the records and the drop count. Push wakes waiting readers, and both pop methods clear
 * the output when they return false.
 */
#include "response_queue.h"

#include <algorithm>

namespace diaglink {

bool CResponseQueue::Push(const uint8_t* bytes, size_t length) {
    DiagPacketRecord record;
    length = std::min(length, DiagPacketRecord::kMaxBytes);
    if (length > 0) record.bytes.assign(bytes, bytes + length);
    {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return true;
        // When full, the oldest record makes way: with capacity 2, pushing C onto A, B leaves B,
        // C.
        if (records_.size() >= capacity_) {
            records_.pop_front();
            ++dropped_;
        }
        records_.push_back(std::move(record));
    }
    arrived_.notify_all();
    return true;
}

bool CResponseQueue::Pop(DiagPacketRecord& out) {
    std::lock_guard lock(mutex_);
    if (records_.empty()) {
        out.bytes.clear();
        return false;
    }
    out = std::move(records_.front());
    records_.pop_front();
    return true;
}

bool CResponseQueue::WaitPop(DiagPacketRecord& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a queued record is returned even when the
    // deadline has already passed.
    if (!arrived_.wait_until(lock, deadline, [&] { return !records_.empty(); })) {
        out.bytes.clear();
        return false;
    }
    out = std::move(records_.front());
    records_.pop_front();
    return true;
}

bool CResponseQueue::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    return true;
}

bool CResponseQueue::IsEmpty() const {
    std::lock_guard lock(mutex_);
    return records_.empty();
}

size_t CResponseQueue::GetCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

size_t CResponseQueue::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace diaglink
