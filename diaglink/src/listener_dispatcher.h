#pragma once
// Hands received packets from the read thread to the context's listeners on a notification
// thread of its own, one packet at a time, in arrival order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace diaglink {

struct CListenerMessage {
    std::vector<uint8_t> bytes;
    uint32_t extra[4] = {0, 0, 0, 0};
};

class CPacketListener {
public:
    virtual ~CPacketListener() = default;
    virtual int OnPacket(uint32_t size, const uint8_t* bytes, uint32_t e1, uint32_t e2, uint32_t e3, uint32_t e4) = 0;
};

class CListenerDispatcher {
public:
    // Messages waiting for the listeners are bounded by the memory a full response queue may hold
    // (4096 packets of 4096 bytes); each message counts its bytes plus kMessageOverhead.
    static constexpr size_t kDefaultCapacityBytes = size_t{4096} * 4096;
    static constexpr size_t kMessageOverhead = 64;

    explicit CListenerDispatcher(size_t capacityBytes = kDefaultCapacityBytes) : capacityBytes_(capacityBytes) {}
    virtual ~CListenerDispatcher();
    CListenerDispatcher(const CListenerDispatcher&) = delete;
    CListenerDispatcher& operator=(const CListenerDispatcher&) = delete;

    // The first call starts the notification thread.
    virtual void AddListener(CPacketListener* listener, CPacketListener* filter = nullptr);
    virtual void RemoveListener(CPacketListener* listener);
    // Ends the notification thread and waits for it; messages still queued are not delivered.
    virtual void Stop();
    virtual bool OnThreadStart() { return true; }
    virtual bool OnThreadExit() { return true; }

    // Queues a copy for the notification thread; when the bound is reached the oldest waiting
    // messages are dropped (and counted) to make room.
    int Post(uint32_t size, const uint8_t* bytes, uint32_t e1 = 0, uint32_t e2 = 0, uint32_t e3 = 0, uint32_t e4 = 0);
    // Messages dropped so far because the listeners fell behind.
    uint64_t Dropped() const;
    // Bytes (with their overhead) waiting for the listeners now, and the most there ever were.
    size_t QueuedBytes() const;
    size_t PeakQueuedBytes() const;
    // True on the notification thread of any dispatcher: whoever tears a context down from a
    // listener must leave the join to another thread.
    static bool OnDeliveryThread();

private:
    struct Entry { CPacketListener* listener; CPacketListener* filter; };
    void run();

    static size_t costOf(const CListenerMessage& m) { return m.bytes.size() + kMessageOverhead; }

    const size_t capacityBytes_;
    mutable std::mutex queueMutex_;
    std::condition_variable posted_;
    std::deque<CListenerMessage> queue_;
    size_t queuedBytes_ = 0;
    size_t peakBytes_ = 0;
    uint64_t dropped_ = 0;
    bool stopRequested_ = false;

    // Held while listeners run, so removing a listener waits for a delivery in progress.
    std::recursive_mutex listenersMutex_;
    std::vector<Entry> listeners_;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace diaglink
