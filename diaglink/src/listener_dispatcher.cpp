/*
 * Post copies a packet into a bounded queue, and run takes the copies out on the notification
 * thread and offers each to the listeners. queueMutex_ guards the queue and its counters,
 * listenersMutex_ the listener list and the thread's state, so posting does not wait for a slow
 * listener. AddListener starts the thread when none is marked as started, and Stop ends it.
 */
#include "listener_dispatcher.h"

#include <algorithm>

namespace diaglink {

namespace {
thread_local bool tDelivering = false;
}  // namespace

bool CListenerDispatcher::OnDeliveryThread() { return tDelivering; }

CListenerDispatcher::~CListenerDispatcher() { Stop(); }

void CListenerDispatcher::AddListener(CPacketListener* listener, CPacketListener* filter) {
    std::lock_guard guard(listenersMutex_);
    if (!started_) {
        {
            std::lock_guard lock(queueMutex_);
            stopRequested_ = false;
        }
        // Started synchronously: the thread object exists before AddListener returns.
        thread_ = std::thread([this] { run(); });
        started_ = true;
    }
    listeners_.push_back({listener, filter});
}

void CListenerDispatcher::RemoveListener(CPacketListener* listener) {
    std::lock_guard guard(listenersMutex_);
    // Only the first matching entry goes: a listener added twice needs two calls.
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Entry& e) { return e.listener == listener; });
    if (it != listeners_.end()) listeners_.erase(it);
}

void CListenerDispatcher::Stop() {
    // The thread is moved out so that the join happens without listenersMutex_; the worker needs
    // that mutex to finish a delivery and could not end while Stop held it.
    std::thread worker;
    {
        std::lock_guard guard(listenersMutex_);
        if (!started_) return;
        started_ = false;
        worker = std::move(thread_);
    }
    {
        std::lock_guard lock(queueMutex_);
        // Set under the queue's mutex so the change cannot fall between the worker's test of the
        // condition and its sleep, which would lose the wake-up.
        stopRequested_ = true;
    }
    posted_.notify_all();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    else if (worker.joinable()) worker.detach();  // Stop from a listener: the thread ends after it returns
}

int CListenerDispatcher::Post(uint32_t size, const uint8_t* bytes, uint32_t e1, uint32_t e2, uint32_t e3, uint32_t e4) {
    CListenerMessage message;
    if (size > 0 && bytes != nullptr) message.bytes.assign(bytes, bytes + size);
    message.extra[0] = e1;
    message.extra[1] = e2;
    message.extra[2] = e3;
    message.extra[3] = e4;
    {
        std::lock_guard lock(queueMutex_);
        const size_t cost = costOf(message);
        // A 4096-byte packet costs 4096 + 64 = 4160, so the default bound holds 4032 of them and
        // the next one pushes out the oldest. A message larger than the whole bound empties the
        // queue and is still queued.
        while (!queue_.empty() && queuedBytes_ + cost > capacityBytes_) {
            queuedBytes_ -= costOf(queue_.front());
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(std::move(message));
        queuedBytes_ += cost;
        peakBytes_ = std::max(peakBytes_, queuedBytes_);
    }
    posted_.notify_one();
    return 0;
}

uint64_t CListenerDispatcher::Dropped() const {
    std::lock_guard lock(queueMutex_);
    return dropped_;
}

size_t CListenerDispatcher::QueuedBytes() const {
    std::lock_guard lock(queueMutex_);
    return queuedBytes_;
}

size_t CListenerDispatcher::PeakQueuedBytes() const {
    std::lock_guard lock(queueMutex_);
    return peakBytes_;
}

void CListenerDispatcher::run() {
    tDelivering = true;
    OnThreadStart();
    for (;;) {
        CListenerMessage message;
        {
            std::unique_lock lock(queueMutex_);
            posted_.wait(lock, [&] { return stopRequested_ || !queue_.empty(); });
            if (stopRequested_) break;
            message = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= costOf(message);
        }
        // Taken after queueMutex_ is released: AddListener takes queueMutex_ while holding this
        // one, so nesting them the other way round here could deadlock.
        std::lock_guard guard(listenersMutex_);
        const auto size = static_cast<uint32_t>(message.bytes.size());
        const auto* data = message.bytes.data();
        const auto& x = message.extra;
        for (const Entry& e : listeners_) {
            // Only an answer of exactly 1 from the filter lets the packet through; the listener's
            // own result is not used.
            if (e.filter != nullptr && e.filter->OnPacket(size, data, x[0], x[1], x[2], x[3]) != 1) continue;
            e.listener->OnPacket(size, data, x[0], x[1], x[2], x[3]);
        }
    }
    OnThreadExit();
}

}  // namespace diaglink
