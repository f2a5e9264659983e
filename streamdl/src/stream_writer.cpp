// SendMBNData_Fast and KLIB_SendWindowed: an image goes out as stream-write packets, up to a
// window of them unanswered, while a response thread takes the programmer's answers from the FIFO.
// The two threads meet under the SendCtrl mutex and never sleep, send or call back holding it.
#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "hrx_target.h"
#include "klib.h"
#include "klib_log.h"
#include "klib_state.h"
#include "platform/clock.h"

using namespace streamdl;

namespace {

using Clock = platform::SteadyClock;

constexpr int kMaxSendFailures = 10;
constexpr uint16_t kMaxWindow = 80;

// What the sender and the response thread need besides SendCtrl.
struct Transfer {
    ResourceContext handle;
    const uint8_t* image;
    uint32_t size;
    uint8_t imageType;
    uint32_t runningTotal;
    KLIB_Callback callback;
    bool logging;
    platform::Millis stallTimeout;
};

void report(const Transfer& t, KLIB_Status status, uint32_t itemBytes, uint32_t totalBytes) {
    if (t.callback != nullptr)
        t.callback(t.imageType + KLIB_STEP_IMAGE_BASE, status, static_cast<int>(itemBytes),
                   static_cast<int>(totalBytes));
}

// One answer taken for a block; a phone that sends more frames than blocks never makes the
// count negative, which would let the sender exceed the window.
void answerTaken(SendCtrl& c) { c.outstanding = std::max(0, c.outstanding - 1); }

// The process's one transfer, held from the first look at SendCtrl to its reset at the end.
class TransferClaim {
public:
    explicit TransferClaim(SendCtrl& ctrl) : ctrl_(ctrl) {
        std::lock_guard lock(ctrl_.mutex);
        if (ctrl_.claimed) return;
        ctrl_.claimed = owned_ = true;
        SendCtrl_Reset(ctrl_);
    }
    ~TransferClaim() {
        if (!owned_) return;
        std::lock_guard lock(ctrl_.mutex);
        SendCtrl_Reset(ctrl_);
        ctrl_.claimed = false;
    }
    TransferClaim(const TransferClaim&) = delete;
    TransferClaim& operator=(const TransferClaim&) = delete;
    explicit operator bool() const { return owned_; }

private:
    SendCtrl& ctrl_;
    bool owned_ = false;
};

// Handles one FIFO message (the caller holds the mutex) and returns its RX log line.
std::string handleMessage(SendCtrl& c, const Transfer& t, int& mismatches, uint32_t& total) {
    HrxAnswer answer;
    const int verdict = HRX_FifoHandle(c, t.logging, &answer);
    const uint32_t tick = WriterTick();
    // Only answers that name a block are progress: those are bounded by the image and the window,
    // while a programmer may send log lines or stray frames without end.
    if (verdict == kHrxAcknowledged || verdict == kHrxMismatch) c.lastProgress = Clock::now();
    switch (verdict) {
    case kHrxAcknowledged: {
        c.waitForSync = false;
        mismatches = 0;
        c.status = 0;
        const uint32_t acknowledged = c.ackOffset;
        const uint32_t left = c.imageSize - c.ackOffset;
        if (left <= c.blockSize) {
            total += left;
            c.stop = c.success = true;
        } else {
            total += c.blockSize;
        }
        // The progress names no byte past the image.
        c.ackOffset = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c.ackOffset} + c.blockSize, c.imageSize));
        answerTaken(c);
        return WriterText("Response handled (HRX_FifoHandle(SendCtrl): 0): 0x%8.8X; time: 0x%8.8X; window size: -%d\n",
                          acknowledged, tick, c.outstanding);
    }
    case kHrxFatal:
        c.status = KLIB_STRDL_ERR_FATAL_ERROR;
        c.stop = true;
        return WriterText("Fatal error (HRX_FifoHandle(SendCtrl): -1); time: 0x%8.8X\n", tick);
    case kHrxMismatch: {
        // An answer for a block that never went out answers no request: such a programmer may
        // acknowledge anything, so nothing it says can be taken as written.
        if (!answer.sentBlock) {
            c.status = KLIB_STRDL_ERR_MSG_ADR_MISMATCH;
            c.stop = true;
            return WriterText("Address mismatch, block never sent (HRX_FifoHandle(SendCtrl): 2); time: 0x%8.8X\n", tick);
        }
        answerTaken(c);
        if (!c.waitForSync) {
            // The sender repeats from the last acknowledged block.
            c.waitForSync = true;
            mismatches = 0;
            c.nextOffset = c.ackOffset;
            return WriterText(
                "Address mismatch WAIT FOR SYNC FALSE -> TRUE (HRX_FifoHandle(SendCtrl): 2); time: 0x%8.8X\n", tick);
        }
        ++mismatches;
        std::string line = WriterText(
            "Address mismatch WAIT FOR SYNC TRUE (HRX_FifoHandle(SendCtrl): 2); time: 0x%8.8X, wait for sync: %d\n",
            tick, mismatches);
        if (mismatches > c.window - 1) {
            line += WriterText("Address mismatch WAIT FOR SYNC FINISH ERROR (HRX_FifoHandle(SendCtrl): 2); "
                               "time: 0x%8.8X, wait for sync: %d\n",
                               tick, mismatches);
            c.status = KLIB_STRDL_ERR_MSG_ADR_MISMATCH;
            c.stop = true;
        }
        return line;
    }
    // Only a block-written answer stands for a block in flight: a log frame, or a late answer to
    // an earlier request, counted as one would let a block more than the window into flight for
    // the rest of the image.
    case kHrxLogMessage:
        c.status = KLIB_STRDL_ERR_LOG_MSG;
        return WriterText("Another message (HRX_FifoHandle(SendCtrl): 3); time: 0x%8.8X\n", tick);
    case kHrxNop: return WriterText("NOP response handled (HRX_FifoHandle(SendCtrl): 4); time: 0x%8.8X\n", tick);
    default:
        c.status = KLIB_STRDL_ERR_MSG_NOT_HANDLED;
        if (answer.block) answerTaken(c);  // one too short to read
        return WriterText("Response not handled (HRX_FifoHandle(SendCtrl): 1); time: 0x%8.8X\n", tick);
    }
}

// The response thread: one FIFO message at a time, a progress report after each, until stopped.
void respond(StreamWriterState& w, const Transfer& t) {
    SendCtrl& c = w.ctrl;
    int mismatches = 0;
    uint32_t total = t.runningTotal;
    for (;;) {
        std::unique_lock lock(c.mutex);
        if (c.stop) return;
        if (w.fifo.IsEmpty()) {
            lock.unlock();
            w.fifo.WaitForMessage();
            continue;
        }
        const std::string line = handleMessage(c, t, mismatches, total);
        const KLIB_Status status = c.status;
        const uint32_t acknowledged = c.ackOffset;
        lock.unlock();
        c.changed.notify_all();
        KlibLogWrite(t.logging, LogFile::Rx, line);
        report(t, status, acknowledged, total);
    }
}

// Runs the response thread for its lifetime; stopping it always waits for its end.
class ResponseThread {
public:
    ResponseThread(StreamWriterState& w, const Transfer& t) : w_(w), thread_([&w, t] { respond(w, t); }) {}
    ~ResponseThread() {
        {
            std::lock_guard lock(w_.ctrl.mutex);
            w_.ctrl.stop = true;
        }
        w_.fifo.Wake();
        thread_.join();
    }
    ResponseThread(const ResponseThread&) = delete;
    ResponseThread& operator=(const ResponseThread&) = delete;

private:
    StreamWriterState& w_;
    std::thread thread_;
};

// Ends the transfer with a sender failure and reports it (after the mutex is let go).
KLIB_Status failTransfer(std::unique_lock<std::mutex>& lock, SendCtrl& c, const Transfer& t, KLIB_Status status) {
    c.status = status;
    c.stop = true;
    const uint32_t acknowledged = c.ackOffset;
    lock.unlock();
    report(t, status, acknowledged, t.size);
    return status;
}

// The sender's loop: blocks out while the window has room, a wait for answers while it has none
// or everything is out. The failure it ended with (645, 646), or 0.
KLIB_Status sendBlocks(SendCtrl& c, const Transfer& t, int inFlightLimit) {
    int failures = 0;
    std::unique_lock lock(c.mutex);
    while (!c.stop) {
        const bool room = c.outstanding < inFlightLimit;
        if (room && c.nextOffset < c.imageSize) {
            const uint32_t offset = c.nextOffset;
            const uint32_t count = std::min(c.blockSize, c.imageSize - offset);
            c.nextOffset = offset + count;
            // Raised before the send: a quick programmer may answer before the link returns.
            const uint32_t sentBefore = c.sentEnd;
            c.sentEnd = std::max(c.sentEnd, offset + count);
            const int inFlight = ++c.outstanding;
            lock.unlock();
            KlibLogWrite(t.logging, LogFile::Tx,
                         WriterText("Sending packet: 0x%8.8X; time: 0x%8.8X; window size: +%d\n", offset, WriterTick(),
                                    inFlight));
            const bool sent = HRX_SendBlock(t.handle, t.image, offset, count);
            lock.lock();
            c.lastProgress = Clock::now();
            if (sent) {
                failures = 0;
                continue;
            }
            // The block goes again, unless a resynchronisation moved the next offset meanwhile.
            answerTaken(c);
            if (c.nextOffset == offset + count) c.nextOffset = offset;
            if (sentBefore <= offset) {
                // It never went out: an acknowledgement taken for it meanwhile was for nothing.
                if (c.ackOffset > offset) return failTransfer(lock, c, t, KLIB_STRDL_ERR_MSG_ADR_MISMATCH);
                c.sentEnd = sentBefore;
            }
            ++failures;
            if (t.logging) {
                const uint32_t tick = WriterTick();
                std::string lines =
                    WriterText("ERROR: Sent packet: 0x%8.8X; time: 0x%8.8X; window size: +%d; send error: %d\n", offset,
                               tick, c.outstanding, failures);
                if (failures > kMaxSendFailures)
                    lines += WriterText(
                        "ERROR FINISH: Sent packet: 0x%8.8X; time: 0x%8.8X; window size: +%d; send error: %d\n",
                        offset, tick, c.outstanding, failures);
                KlibLogWrite(true, LogFile::Tx, lines);
            }
            if (failures > kMaxSendFailures) return failTransfer(lock, c, t, KLIB_STRDL_ERR_PACKET_SEND);
            continue;
        }
        if (Clock::now() - c.lastProgress >= t.stallTimeout) {
            KlibLogWrite(t.logging, LogFile::Tx, WriterText("Time exceeded: 0x%8.8X\n", WriterTick()));
            return failTransfer(lock, c, t, KLIB_STRDL_ERR_RX_TIMEOUT);
        }
        c.changed.wait_until(lock, c.lastProgress + t.stallTimeout);
    }
    return 0;
}

int sendWindowed(const Transfer& t, uint32_t blockSize, uint16_t window) {
    auto refuse = [&t](KLIB_Status status) {
        report(t, status, 0, 0);
        return 0;
    };
    if (window == 0) return refuse(KLIB_STRDL_ERR_WRONG_WINDOW_SIZE);
    if (t.handle == nullptr) return refuse(KLIB_STRDL_ERR_NO_HANDLE_GIVEN);
    if (t.image == nullptr && t.size > 0) return refuse(KLIB_STRDL_ERR_INIT_TX_FAILED);
    StreamWriterState& w = Writer();
    TransferClaim claim(w.ctrl);
    if (!claim) return refuse(KLIB_STRDL_ERR_INIT_TX_FAILED);
    if (!HRX_FifoInit(window, t.handle)) return refuse(KLIB_STRDL_ERR_CLR_CMD_QUEUE_FAILED);
    {
        SendCtrl& c = w.ctrl;
        std::lock_guard lock(c.mutex);
        c.imageSize = t.size;
        c.blockSize = UsableBlockSize(blockSize);
        c.window = window;
        c.lastProgress = Clock::now();
        // An empty image has nothing to acknowledge.
        if (t.size == 0) c.stop = c.success = true;
        c.handle.store(t.handle);
    }
    KlibLogWrite(t.logging, LogFile::Tx, WriterText("Sending...\nTime initialized: 0x%8.8X\n\n", WriterTick()));
    if (!HRX_TargetInit()) return refuse(KLIB_STRDL_ERR_INIT_TX_FAILED);

    KLIB_Status failure = 0;
    {
        ResponseThread responder(w, t);
        failure = sendBlocks(w.ctrl, t, std::max(1, window - 1));
    }
    HRX_TargetClose();
    HRX_FifoClose();
    KlibLogWrite(t.logging, LogFile::Tx, WriterText("\nSending DONE\nTime: 0x%8.8X\n\n", WriterTick()));
    std::lock_guard lock(w.ctrl.mutex);
    return w.ctrl.success && failure == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int KLIB_SendWindowed(ResourceContext handle, const uint8_t* image, uint32_t size, uint32_t blockSize,
                      uint16_t window, uint8_t imageType, uint32_t runningTotal, KLIB_Callback callback,
                      int logging) {
    const Transfer t{handle,   image,        size,          imageType, runningTotal,
                     callback, logging != 0, CurrentProfile().stallTimeout};
    try {
        return sendWindowed(t, blockSize, window);
    } catch (const std::system_error&) {  // no response thread could be started
        report(t, KLIB_STRDL_ERR_INIT_TX_FAILED, 0, 0);
        return 0;
    }
}

int SendMBNData_Fast(ResourceContext handle, const uint8_t* image, uint32_t size, uint8_t imageType,
                     uint32_t runningTotal, KLIB_Callback callback) {
    KlibState& s = State();
    uint16_t window = s.windowSize.load();
    if (window == 0 || window > kMaxWindow) {
        window = kMaxWindow;
        s.windowSize.store(window);
    }
    const uint32_t blockSize = UsableBlockSize(s.maxBlockSize.load());
    const auto port = FindSlot(handle);
    const bool logging = port && port->Update([](PortFields& f) { return f.logging; });
    KlibLogWrite(logging, LogFile::Tx,
                 WriterText("\nSendMBNData_Fast: partId: %d, size: %d, block size: %d, windowsize: %d\n", imageType,
                            static_cast<int>(size), static_cast<int>(blockSize), window));
    platform::PauseFor(CurrentProfile().writerStartPause);
    // The handle's frames reach the decoder, which offers them to the writer first.
    if (handle != nullptr) Link().SetCallBacks(handle, asyncCallbackFunction);
    ReceivePathSwitch receivePath;
    return KLIB_SendWindowed(handle, image, size, blockSize, window, imageType, runningTotal, callback, logging);
}

}  // extern "C"
