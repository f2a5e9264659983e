/*
 * Puts a request to sleep until another thread's Update raises ACK or NAK, consuming one event per
 * wait.
 */
#include "download_port.h"

namespace streamdl {

CDownloadPort::CDownloadPort(ResourceContext handle, uint8_t comPort, std::unique_ptr<platform::NamedLock> comLock)
    : handle_(handle), comPort_(comPort), comLock_(std::move(comLock)) {}

Signal CDownloadPort::WaitForSignal(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [&] { return fields_.ack || fields_.nak; })) return Signal::None;
    // If both are set, the NAK stays behind for the next wait, so KLIB_SendCommand clears both
    // before sending.
    if (fields_.ack) {
        fields_.ack = false;
        return Signal::Ack;
    }
    fields_.nak = false;
    return Signal::Nak;
}

void CDownloadPort::ReleaseComLock() {
    // Separate from the state mutex; a repeated call finds a null pointer and does nothing.
    std::lock_guard lock(lockMutex_);
    comLock_.reset();
}

}  // namespace streamdl
