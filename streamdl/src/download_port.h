#pragma once
// One port slot: what a request and the callback that decodes its answer share, under the slot's
// state mutex, and the ACK and NAK events through which the answer wakes the request.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "klib.h"
#include "platform/named_lock.h"

namespace streamdl {

constexpr size_t kMaxStoredReply = 4096;
constexpr size_t kParameterBytes = 7;

// The fields of a slot; every access holds the slot's state mutex.
struct PortFields {
    KLIB_Callback callback = nullptr;
    uint8_t mode = KLIB_MODE_DOWNLOAD;
    uint8_t errorClass = 0;
    uint16_t errorCode = 0;
    std::array<uint8_t, kMaxStoredReply> reply{};
    uint16_t replyLength = 0;  // check bytes included
    std::array<uint8_t, kParameterBytes> parameters{};
    uint8_t programmerCompatibleVersion = 0;
    uint8_t programmerProtocolVersion = 0;
    uint32_t expectedBlockAddress = 0;
    uint32_t lastWrittenAddress = 0xFFFF;
    bool logging = false;
    uint32_t itemBytes = 0;
    uint32_t totalBytes = 0;
    bool imageOpen = false;
    uint8_t expectedReply = 0;
    // The two auto-reset events.
    bool ack = false;
    bool nak = false;
    // Every ACK and NAK the boot loader sent: they name no request, so only their count tells
    // whether one answered a request it did not belong to.
    uint32_t downloadAnswers = 0;

    KLIB_Status Status() const { return static_cast<KLIB_Status>((errorClass << 8) | (errorCode & 0xFF)); }
    void SetError(uint8_t cls, uint16_t code) { errorClass = cls, errorCode = code; }
    void SetStatus(KLIB_Status status) { SetError(static_cast<uint8_t>(status >> 8), status & 0xFF); }
    void ClearError() { SetError(0, 0); }
    // The 32-bit total stops at its largest value rather than wrapping to a small one.
    void AddToTotal(uint32_t bytes) { totalBytes = bytes > UINT32_MAX - totalBytes ? UINT32_MAX : totalBytes + bytes; }
};

enum class Signal { None, Ack, Nak };

class CDownloadPort {
public:
    CDownloadPort(ResourceContext handle, uint8_t comPort, std::unique_ptr<platform::NamedLock> comLock);
    CDownloadPort(const CDownloadPort&) = delete;
    CDownloadPort& operator=(const CDownloadPort&) = delete;

    ResourceContext handle() const { return handle_; }
    uint8_t comPort() const { return comPort_; }

    // Runs f(fields) under the state mutex and wakes a waiting request when f raised an event.
    template <class F>
    auto Update(F&& f) {
        std::lock_guard lock(mutex_);
        struct Wake {
            CDownloadPort& port;
            ~Wake() {
                if (port.fields_.ack || port.fields_.nak) port.wake_.notify_all();
            }
        } wake{*this};
        return f(fields_);
    }
    // Waits until the ACK or the NAK event is set or the time is up, and resets the event it
    // returns; ACK wins when both are set.
    Signal WaitForSignal(std::chrono::milliseconds timeout);
    // Waits until done(fields) holds, checked whenever an event is raised, or the time is up;
    // whether it held.
    template <class P>
    bool WaitUntil(std::chrono::milliseconds timeout, P&& done) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return done(static_cast<const PortFields&>(fields_)); });
    }

    // Frees the COM port for other users; the slot may live on while a callback finishes with it.
    void ReleaseComLock();

private:
    const ResourceContext handle_;
    const uint8_t comPort_;
    std::mutex lockMutex_;
    std::unique_ptr<platform::NamedLock> comLock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    PortFields fields_;
};

}  // namespace streamdl
