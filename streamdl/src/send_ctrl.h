#pragma once
// The windowed transfer in progress, one per process: what the sender and the response thread
// share under the record's mutex, and the receive FIFO that the link's notification thread fills.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "qlib.h"
#include "rx_fifo.h"

namespace streamdl {

class FrameTaker;

struct SendCtrl {
    // Written under the mutex, read without it by the receive path: 0 when no transfer runs.
    std::atomic<ResourceContext> handle{nullptr};
    uint32_t imageSize = 0;
    uint32_t blockSize = 0;
    uint32_t nextOffset = 0;
    uint32_t ackOffset = 0;
    // End of the highest block handed to the link (the one being sent included): an answer for a
    // block at or past it answers nothing that was sent.
    uint32_t sentEnd = 0;
    uint16_t window = 0;
    int outstanding = 0;  // blocks sent and not yet answered
    bool stop = false;  // the transfer is over, whichever way
    bool waitForSync = false;
    platform::SteadyClock::time_point lastProgress{};
    uint16_t status = 0;
    std::mutex mutex;  // guards every field, the handle's writes included
    // The sender waits here for answers; the response thread signals each message it handled.
    std::condition_variable changed;
    bool success = false;
    // Held by a transfer from its first check to its end, so a second one is refused rather than
    // mixed into it.
    bool claimed = false;
};

// Clears the record (the caller holds its mutex); the claim stays as it is.
inline void SendCtrl_Reset(SendCtrl& c) {
    c.handle.store(nullptr);
    c.imageSize = c.blockSize = c.nextOffset = c.ackOffset = c.sentEnd = 0;
    c.window = 0;
    c.outstanding = 0;
    c.stop = c.waitForSync = false;
    c.lastProgress = {};
    c.status = 0;
    c.success = false;
}

// The running transfer's handle, or 0.
inline ResourceContext SendCtrl_GetHandle(const SendCtrl& ctrl) { return ctrl.handle.load(); }

// The windowed writer's process-wide part of the library state.
struct StreamWriterState {
    SendCtrl ctrl;
    RxFifo fifo;
    // Transfers that switched the receive path to the writer; the hook is removed when none is left.
    std::mutex routeMutex;
    int routeUsers = 0;
    std::shared_ptr<FrameTaker> receivePath;
};

}  // namespace streamdl
