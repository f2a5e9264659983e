#pragma once
// A fake phone behind the library's link seam. It records every call and answers each request
// with the frames its responder gives, either at once from inside the send (to catch a reply that
// arrives before the request starts waiting) or later from its own thread, as the link's
// notification thread delivers them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamdl/link_seam.h"

namespace klibtest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// A received frame as the link hands it over: the payload and two check bytes.
Bytes Frame(Bytes payload);

struct SentRequest {
    ResourceContext handle = nullptr;
    Bytes bytes;
    bool leadingFlag = false;
    uint32_t timeoutMs = 0;
};

enum class Delivery { Inline, Thread };

class FakePeer : public streamdl::LinkPeer {
public:
    // Frames answering one request, each with the delay after which the thread delivers it.
    struct Reply {
        Bytes frame;
        milliseconds delay{0};
    };
    using Responder = std::function<std::vector<Reply>(const SentRequest&)>;

    FakePeer();
    ~FakePeer() override;

    void setResponder(Responder responder);
    void setDelivery(Delivery delivery);
    // Queues a frame for the handle's registered callback, delivered by the thread after delay.
    void deliver(ResourceContext handle, Bytes frame, milliseconds delay = milliseconds(0));
    // Waits until every queued frame has been delivered.
    void drain();

    std::vector<SentRequest> sent();
    std::vector<std::string> calls();  // "connect 7", "callback 0x..", "disconnect", ...
    AsyncMessageCallBack callbackOf(ResourceContext handle);
    ResourceContext lastHandle();

    bool flushOk = true;
    bool sendOk = true;
    bool connectOk = true;
    // Runs inside DisconnectServer (tests check what holds at that moment).
    std::function<void(ResourceContext)> onDisconnect;

    unsigned char SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                            unsigned char leadingFlag) override;
    void SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack) override;
    unsigned char FlushResponseQueue(ResourceContext handle) override;
    unsigned char SetServerMode(unsigned char mode) override;
    ResourceContext ConnectServer(uint16_t comPort) override;
    void DisconnectServer(ResourceContext handle) override;
    unsigned char GetPortNumber(ResourceContext handle, uint16_t* comPort) override;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        ResourceContext handle;
        Bytes frame;
    };
    void run();
    void record(std::string call);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool stop_ = false;
    Responder responder_;
    Delivery delivery_ = Delivery::Thread;
    std::vector<SentRequest> sent_;
    std::vector<std::string> calls_;
    std::map<ResourceContext, AsyncMessageCallBack> callbacks_;
    std::map<ResourceContext, uint16_t> ports_;
    uintptr_t nextHandle_ = 0x1000;
    std::thread thread_;
};

}  // namespace klibtest
