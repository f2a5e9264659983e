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
    CListenerDispatcher() = default;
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

    int Post(uint32_t size, const uint8_t* bytes, uint32_t e1 = 0, uint32_t e2 = 0, uint32_t e3 = 0, uint32_t e4 = 0);
    // True on the notification thread of any dispatcher: whoever tears a context down from a
    // listener must leave the join to another thread.
    static bool OnDeliveryThread();

private:
    struct Entry { CPacketListener* listener; CPacketListener* filter; };
    void run();

    std::mutex queueMutex_;
    std::condition_variable posted_;
    std::deque<CListenerMessage> queue_;
    bool stopRequested_ = false;

    // Held while listeners run, so removing a listener waits for a delivery in progress.
    std::recursive_mutex listenersMutex_;
    std::vector<Entry> listeners_;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace diaglink
