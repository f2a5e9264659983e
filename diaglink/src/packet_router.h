#pragma once
// Hands every packet to the registered asynchronous callback (on the notification thread) and
// files answers into the synchronous queue (on the read thread, so an answer never waits behind
// a slow callback); unsolicited log, message and event packets stop at the callback.
#include <cstdint>
#include <mutex>

#include "diag_types.h"
#include "listener_dispatcher.h"
#include "response_queue.h"

namespace diaglink {

class CViriLog;

class CPacketRouter : public CPacketListener {
public:
    CPacketRouter(CResponseQueue* asyncQueue, CResponseQueue* syncQueue) : async_(asyncQueue), sync_(syncQueue) {}

    // The callback and the decoded log lines; nothing is filed here.
    int OnPacket(uint32_t size, const uint8_t* bytes, uint32_t, uint32_t, uint32_t, uint32_t) override;
    // Files a packet that may answer a request into the synchronous queue when its kind routes
    // there. framed: it came as an HDLC frame (its service programming code is masked in the log).
    void FileAnswer(uint32_t size, const uint8_t* bytes, bool framed);
    // Once this returns, the previous callback is not running and is never called again.
    void SetAsyncMessageCallBack(ResourceContext user, AsyncMessageCallBack callback);
    void SetLog(CViriLog* log);
    CResponseQueue* SyncQueue() const { return sync_; }
    CResponseQueue* AsyncQueue() const { return async_; }

    // Where a packet goes after the callback, by its first bytes.
    enum class Route { Ignore, AsyncOnly, Sync };
    static Route RouteOf(uint32_t size, const uint8_t* bytes);

private:
    void logDecoded(uint32_t size, const uint8_t* bytes);

    CResponseQueue* async_;
    CResponseQueue* sync_;
    bool asyncQueuing_ = false;  // nothing in the system turns it on
    // Recursive: a callback may change the registration from inside the call.
    std::recursive_mutex callbackMutex_;
    AsyncMessageCallBack callback_ = nullptr;
    ResourceContext user_ = nullptr;
    std::mutex logMutex_;
    CViriLog* log_ = nullptr;
};

}  // namespace diaglink
