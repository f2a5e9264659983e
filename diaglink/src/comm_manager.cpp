/*
 * Carries requests from a caller's thread to the phone's port and brings the answers back.
 * Requests go out through hdlc_, while one reader thread takes the incoming bytes, lets assembler_
 * cut them into packets and hands those to the dispatcher and, when they may be answers, to the
 * router; the caller meanwhile waits on the sync queue. stateMutex_ with stateChanged_ guards the
 * reader's stop, suspend and parked flags, and assemblerMutex_ guards half-assembled input. An
 * eventfd ends the reader's wait on the port when a flag changes. SetListener takes no lock, so it
 * belongs before Open, which starts the reader.
 */
#include "comm_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

#include "hex_dump.h"
#include "viri_log.h"

namespace diaglink {

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Bytes as read from the port, frames still stuffed: the secret bytes of each frame are masked by
// their unstuffed position (an escape with the byte it stands for), so the service programming
// code never shows in a dump.
std::string wireHex(const uint8_t* bytes, size_t length) {
    // The dump has three characters per byte, so byte i has its digits at 3*i and 3*i+1: byte 2
    // sits at 6 and 7. The loop also stops at the end of the text, should the dump be shorter than
    // the input.
    std::string out = HexDump(bytes, length);
    uint8_t head[2] = {};
    size_t position = 0;  // unstuffed bytes of the frame so far
    bool escape = false;
    for (size_t i = 0; i < length && 3 * i + 1 < out.size(); ++i) {
        // A flag byte starts a new frame. head keeps its old bytes, but only the first `position`
        // of them are looked at, so none carry over.
        if (bytes[i] == hdlc::kFlag) {
            position = 0;
            escape = false;
            continue;
        }
        // Decided before this byte is counted: at position 1 only head[0] is known. An escape does
        // not advance the position, so it and the byte after it get the same verdict and are
        // masked together.
        if (SecretBytesOf(head, std::min<size_t>(position, 2)).covers(position)) out[3 * i] = out[3 * i + 1] = '*';
        if (bytes[i] == hdlc::kEscape && !escape) {
            escape = true;
            continue;
        }
        if (position < 2) head[position] = escape ? static_cast<uint8_t>(bytes[i] ^ hdlc::kEscapeXor) : bytes[i];
        escape = false;
        ++position;
    }
    return out;
}

// The two lines every written request leaves in the log.
void logWritten(CViriLog* log, int timeoutMs, Clock::time_point writeStart) {
    if (log == nullptr) return;
    log->Log(LOG_IO, "OK\t Timeout=%d", timeoutMs);
    log->Log(LOG_IO, "WRITE STACK TIME (ms):\t%lld", msSince(writeStart));
}

// "<what> (<n> bytes):<after>" and the bytes in hex. Only what travels framed can be a service
// programming code request; raw AT text that happens to start with "A" is shown as it is.
void logPacket(CViriLog* log, const char* what, const char* after, const uint8_t* bytes, size_t length, bool framed) {
    // Asked first so that no heading or mask is built for a category that is not logged.
    if (log == nullptr || !log->Wants(LOG_IO)) return;
    log->LogHex(LOG_IO, std::string(what) + " (" + std::to_string(length) + " bytes):" + after, bytes, length,
                framed ? SecretBytesOf(bytes, length) : HexMask{});
}

}  // namespace

// Close joins the reader before the eventfd goes, because the reader still waits on that
// descriptor.
CCommManager::~CCommManager() {
    Close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Does nothing while already prepared, even for another port number; Close must come first. The
// result is true even when the port could not be opened.
bool CCommManager::Open(int comPort) {
    if (prepared_) return true;
    comPort_ = comPort;
    port_.Open(comPort);  // the result shows later, as requests that go unanswered
    hdlc_.SetPort(&port_);
    hdlc_.SetLog(log());
    prepared_ = true;
    {
        // A frame or raw text cut short by an earlier Close must not run into the first bytes of
        // the new session.
        std::lock_guard lock(assemblerMutex_);
        assembler_.ResetFrame();
        assembler_.ResetRawText();
    }
    {
        // readerRunning_ is set here and not by the thread itself, so a Close or suspendReader
        // that comes before the thread's first step waits for it instead of finding no reader.
        std::lock_guard lock(stateMutex_);
        stop_ = false;
        suspendRequested_ = false;
        readerParked_ = false;
        readerRunning_ = true;
    }
    readBuffer_.resize(kReadSize);
    // Made once and kept over Close and reopening. Non-blocking, so draining an empty counter
    // returns at once. If it cannot be made, the reader falls back to short waits of
    // kFallbackSliceMs.
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    drainWake();
    reader_ = std::thread([this] { readLoop(); });
    portOpen_ = true;
    return true;
}

// False means only that the reader needed longer than kCloseWaitMs to stop; it has been joined and
// the port closed all the same.
bool CCommManager::Close() {
    if (!portOpen_) return true;
    prepared_ = false;
    bool inTime = true;
    if (reader_.joinable()) {
        std::unique_lock lock(stateMutex_);
        // Set under the lock before both wake-ups: the notification reaches a reader idling on the
        // condition, the eventfd one waiting on the port.
        stop_ = true;
        stateChanged_.notify_all();
        wakeReader();
        inTime = stateChanged_.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs), [&] { return !readerRunning_; });
        // The reader takes stateMutex_ on its way out, so holding it across the join after a
        // timed-out wait would deadlock.
        lock.unlock();
        // Joined in every case: the thread uses the port and the dispatcher, which may go next.
        reader_.join();
    }
    port_.Close();
    portOpen_ = false;
    return inTime;
}

// Only the pointer is kept. It is atomic because the reader and the callers load it while it may
// change.
void CCommManager::SetLog(CViriLog* log) {
    log_.store(log, std::memory_order_release);
    hdlc_.SetLog(log);
}

void CCommManager::SetListener(CListenerDispatcher* dispatcher, CPacketRouter* router) {
    dispatcher_ = dispatcher;
    router_ = router;
}

// Mode 0 means framed traffic, anything else raw. The reader passes packetMode_ to the assembler
// with each read, and it also decides whether dumps mask secret bytes.
void CCommManager::SetPacketMode(int mode) {
    if (CViriLog* l = log()) l->Log(LOG_IO, "RAW_DATA_FLAG = %s", mode != 0 ? "ON" : "OFF");
    packetMode_.store(mode);
    hdlc_.SetRawMode(static_cast<uint32_t>(mode));
}

// The reader is parked for the whole switch, so it takes no bytes from the port meanwhile, and it
// resumes only after the assembler has been emptied.
bool CCommManager::Data2DM(uint32_t rateMask) {
    suspendReader();
    const bool ok = hdlc_.Data2DM(rateMask);
    {
        // Whatever the switch left half-read must not spoil the phone's next frame.
        std::lock_guard lock(assemblerMutex_);
        assembler_.ResetFrame();
        assembler_.ResetRawText();
    }
    resumeReader();
    return ok;
}

CResponseQueue* CCommManager::exchangeQueue(uint16_t size, const uint8_t* request, const uint16_t* responseSize,
                                            const uint8_t* response) const {
    // A null response buffer is accepted only with a capacity of 0, for a caller who just wants to
    // know that an answer came.
    if (size == 0 || request == nullptr || responseSize == nullptr || (response == nullptr && *responseSize > 0))
        return nullptr;
    return syncQueue();
}

// *responseSize holds the buffer's capacity on entry and the answer's length on success; a failure
// leaves it unchanged. Exchanges share one queue and each clears it, so they must not overlap.
bool CCommManager::SendSync(uint16_t size, const uint8_t* request, uint16_t* responseSize, uint8_t* response,
                            int timeoutMs, const EchoRule& echo) {
    try {
        CViriLog* l = log();
        CResponseQueue* queue = exchangeQueue(size, request, responseSize, response);
        if (queue == nullptr) return false;
        logPacket(l, "SEND", "", request, size, packetMode_.load() == 0);
        // Cleared before the write: leftovers of a timed-out request go, while an answer that
        // arrives straight after the write stays.
        queue->Clear();
        const auto writeStart = Clock::now();
        if (!hdlc_.Send(request, size, timeoutMs, false)) {
            if (l) l->Log(LOG_ERR, "Error. Send data failed.");
            return false;
        }
        logWritten(l, timeoutMs, writeStart);
        const auto readStart = Clock::now();
        // One deadline covers the whole wait, so skipped packets do not extend it. A negative
        // timeout counts as 0.
        const auto deadline = readStart + std::chrono::milliseconds(std::max(timeoutMs, 0));
        DiagPacketRecord record;
        while (queue->WaitPop(record, deadline)) {
            const size_t length = record.bytes.size();
            const size_t body = length >= 2 ? length - 2 : 0;  // without the check bytes
            // The echo is compared with the body alone, so check bytes cannot pass for an echoed
            // field. A packet that does not fit is logged and dropped, and the wait goes on.
            if (length == 0 || record.bytes[0] != request[0] || !echo.Matches(request, size, record.bytes.data(), body)) {
                if (l && l->Wants(LOG_IO)) {
                    const HexMask mask = packetMode_.load() == 0 ? SecretBytesOf(record.bytes.data(), length) : HexMask{};
                    l->Log(LOG_IO, "REC \t%s", HexDump(record.bytes.data(), length, mask).c_str());
                }
                continue;
            }
            const size_t capacity = *responseSize;
            // The copy includes the check bytes if they fit, but the reported length does not. A
            // 12-byte record with capacity 64 copies 12 and reports 10; with capacity 8 it copies
            // and reports 8, cut short without an error.
            if (std::min(length, capacity) > 0) std::memcpy(response, record.bytes.data(), std::min(length, capacity));
            *responseSize = static_cast<uint16_t>(std::min(body, capacity));
            if (l) l->Log(LOG_IO, "READ STACK TIME (ms):\t%lld", msSince(readStart));
            return true;
        }
        if (l) l->Log(LOG_ERR, "Error. Send Sync Read failed.");
        return false;
    } catch (...) {
        return false;
    }
}

// Reports the write alone and never touches the sync queue; a reply reaches the listeners through
// the reader.
bool CCommManager::SendASync(uint16_t size, const uint8_t* bytes, int timeoutMs, bool leadingFlag) {
    if (size == 0 || bytes == nullptr) return false;
    CViriLog* l = log();
    logPacket(l, "SEND_ASYNC", "", bytes, size, packetMode_.load() == 0);
    const auto writeStart = Clock::now();
    const bool ok = hdlc_.Send(bytes, size, timeoutMs, leadingFlag);
    logWritten(l, timeoutMs, writeStart);
    return ok;
}

// Unlike SendSync, takes the first queued record as the reply whatever it holds, with no check of
// first byte or echo, and cuts no check bytes off.
bool CCommManager::SendRAW(uint16_t size, const uint8_t* bytes, uint16_t* responseSize, uint8_t* response,
                           int timeoutMs) {
    try {
        CViriLog* l = log();
        CResponseQueue* queue = exchangeQueue(size, bytes, responseSize, response);
        if (queue == nullptr) return false;
        // Text left from an earlier reply that never completed must not prefix this one.
        rawReply_.store(false);
        {
            std::lock_guard lock(assemblerMutex_);
            assembler_.ResetRawText();
        }
        logPacket(l, "SEND RAW", "", bytes, size, packetMode_.load() == 0);
        queue->Clear();
        // Switched on before the write, since the reply may arrive before Send returns. Each way
        // out switches it off again, so later input is not collected as a reply.
        rawReply_.store(true);
        const auto writeStart = Clock::now();
        if (!hdlc_.Send(bytes, size, timeoutMs, false)) {
            rawReply_.store(false);
            if (l) l->Log(LOG_ERR, "Error. Send data failed.");
            return false;
        }
        logWritten(l, timeoutMs, writeStart);
        const auto readStart = Clock::now();
        DiagPacketRecord record;
        if (queue->WaitPop(record, readStart + std::chrono::milliseconds(std::max(timeoutMs, 0)))) {
            rawReply_.store(false);
            const size_t length = std::min<size_t>(record.bytes.size(), *responseSize);
            if (length > 0) std::memcpy(response, record.bytes.data(), length);
            *responseSize = static_cast<uint16_t>(length);
            if (l) l->Log(LOG_IO, "READ STACK TIME (ms):\t%lld", msSince(readStart));
            return true;
        }
        // Off before the reset: the reader loads the flag while holding assemblerMutex_, so no
        // feed after the reset still sees it on.
        rawReply_.store(false);
        {
            std::lock_guard lock(assemblerMutex_);
            assembler_.ResetRawText();
        }
        if (l) l->Log(LOG_ERR, "Error. Read failed.");
        return false;
    } catch (...) {
        rawReply_.store(false);
        return false;
    }
}

// Returns once the reader is parked, or at once if none runs. Calling it on the reader's own
// thread would wait forever. Needs a matching resumeReader.
void CCommManager::suspendReader() {
    std::unique_lock lock(stateMutex_);
    suspendRequested_ = true;
    stateChanged_.notify_all();
    wakeReader();
    stateChanged_.wait(lock, [&] { return readerParked_ || !readerRunning_; });
}

void CCommManager::resumeReader() {
    {
        std::lock_guard lock(stateMutex_);
        // The reader clears readerParked_ itself when it wakes. A new suspend before that finds it
        // still parked, which is true, as its wait condition fails again.
        suspendRequested_ = false;
    }
    stateChanged_.notify_all();
}

// A negative time waits without limit. The flags are tested before sleeping, so a request made
// just before the call is not missed; the eventfd alone does not end this wait.
void CCommManager::idleFor(int ms) {
    std::unique_lock lock(stateMutex_);
    const auto woken = [&] { return stop_ || suspendRequested_; };
    if (ms < 0)
        stateChanged_.wait(lock, woken);
    else
        stateChanged_.wait_for(lock, std::chrono::milliseconds(ms), woken);
}

void CCommManager::wakeReader() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // Only fails when the counter is saturated, and then the reader is woken anyway.
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

void CCommManager::drainWake() {
    if (wakeFd_ < 0) return;
    // One read returns the counter and sets it to zero, so several wake-ups merge into one.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
}

void CCommManager::readLoop() {
    for (;;) {
        // Drained before the flags are read: a request made after this point writes the eventfd
        // again and ends the next wait.
        drainWake();
        {
            std::unique_lock lock(stateMutex_);
            if (stop_) break;
            // Parks here, between reads, holding neither the port nor the assembler. A stop also
            // ends the wait, and the next turn then leaves the loop.
            if (suspendRequested_) {
                readerParked_ = true;
                stateChanged_.notify_all();
                stateChanged_.wait(lock, [&] { return stop_ || !suspendRequested_; });
                readerParked_ = false;
                continue;
            }
        }
        // A port that never opened counts as vanished, so the thread sleeps until stopped or
        // suspended instead of spinning.
        const platform::WaitResult ready = !port_.IsOpen() ? platform::WaitResult::Vanished
                                           : wakeFd_ >= 0  ? port_.WaitReadable(kReadWaitMs, wakeFd_)
                                                           : port_.WaitReadable(kFallbackSliceMs);
        if (ready == platform::WaitResult::Timeout || ready == platform::WaitResult::Woken) continue;
        if (ready != platform::WaitResult::Ready) {
            // No port, or it went away (what it held before the hang-up has been read): nothing
            // will come until the context closes it. A failing poll is tried again a little later.
            idleFor(ready == platform::WaitResult::Error ? 50 : -1);
            continue;
        }
        // Carries the buffer's capacity in and the number of bytes received out.
        uint32_t length = static_cast<uint32_t>(readBuffer_.size());
        if (!hdlc_.Receive(readBuffer_.data(), &length, kReceiveTimeoutMs) || length == 0) {
            idleFor(1);  // readable but nothing came: a hang-up shows on the next wait
            continue;
        }
        handleRead(readBuffer_.data(), length);
    }
    // The last step, done under the lock so that Close or suspendReader cannot miss the change
    // between its test and its sleep.
    std::lock_guard lock(stateMutex_);
    readerRunning_ = false;
    stateChanged_.notify_all();
}

void CCommManager::handleRead(const uint8_t* bytes, size_t length) {
    CViriLog* l = log();
    if (l && l->Wants(LOG_IO)) {
        const std::string hex = packetMode_.load() == 0 ? wireHex(bytes, length) : HexDump(bytes, length);
        l->Log(LOG_IO, "THREAD READ (%zu bytes): %s ", length, hex.c_str());
    }
    // Held while onPacket runs for each packet, so nothing called from there may take this lock
    // again, as SendRAW and Data2DM do.
    std::lock_guard lock(assemblerMutex_);
    assembler_.Feed(bytes, length, packetMode_.load(), rawReply_.load(),
                    [this](ReadAssembler::Kind kind, const uint8_t* b, size_t n) { onPacket(kind, b, n); });
    if (dispatcher_ == nullptr) return;
    // Dropped is a running total, so a line appears only when it has grown: from 0 to 3 within one
    // read logs once, with 3.
    const uint64_t dropped = dispatcher_->Dropped();
    if (dropped != listenerDropsSeen_) {
        listenerDropsSeen_ = dropped;
        if (l) l->Log(LOG_ERR, "Error. Listener queue full: oldest packets dropped (%llu dropped so far).",
                      static_cast<unsigned long long>(dropped));
    }
}

void CCommManager::onPacket(ReadAssembler::Kind kind, const uint8_t* bytes, size_t length) {
    using Kind = ReadAssembler::Kind;
    CViriLog* l = log();
    switch (kind) {
    case Kind::GoodFrame: logPacket(l, "SYNC REC", " ", bytes, length, true); break;
    case Kind::BadFrame:
    case Kind::AbortedFrame: logPacket(l, "ERROR SYNC REC", " ", bytes, length, true); break;
    case Kind::Overflow:
        if (l) l->Log(LOG_IO, "ERROR THREAD READ---NON-HDLC data (%zu bytes)", length);
        break;
    case Kind::RawReply: logPacket(l, "RAW REC", " ", bytes, length, false); break;
    // Not logged here; their bytes already stand in the THREAD READ line.
    case Kind::AsyncFrame:
    case Kind::RawData: break;
    }
    if (!ReadAssembler::Posts(kind)) return;
    if (dispatcher_ != nullptr) dispatcher_->Post(static_cast<uint32_t>(length), bytes);
    // The last argument tells the router whether the bytes came as a whole frame or as raw data.
    if (router_ != nullptr && ReadAssembler::MayAnswer(kind))
        router_->FileAnswer(static_cast<uint32_t>(length), bytes, kind == Kind::GoodFrame || kind == Kind::AsyncFrame);
}

}  // namespace diaglink
