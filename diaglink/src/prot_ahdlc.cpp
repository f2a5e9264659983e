/*
 * Writes packets to a serial port as HDLC frames, or unchanged in raw mode, and reads back the
 * bytes the port holds. Receive does not unframe: its caller gets the bytes as the port delivered
 * them. The port has to be set first, since without one Send fails and Receive reads nothing.
 */
#include "prot_ahdlc.h"

#include <chrono>
#include <cstring>

#include "serial_port.h"
#include "viri_log.h"

namespace diaglink {

bool CProtAHDLC::SetPort(CSerialPort* port) {
    // A null port is refused and the one already set stays in use.
    if (!port) return false;
    port_ = port;
    return true;
}

void CProtAHDLC::SetLog(CViriLog* log) {
    log_.store(log, std::memory_order_release);
    // Only a port that is already set gets the log; one set later does not receive it from here.
    if (port_) port_->SetLog(log);
}

void CProtAHDLC::SetRawMode(uint32_t mode) { rawMode_ = mode; }

bool CProtAHDLC::FlushPhoneBuffer() {
    // Loaded once, so the test and the call use the same pointer even if SetLog runs in between.
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_AHDLC, "CProtAHDLC::FlushPhoneBuffer()");
    const uint8_t flag = hdlc::kFlag;
    if (port_) port_->Send(&flag, 1);
    return true;
}

bool CProtAHDLC::Send(const uint8_t* payload, size_t size, int timeoutMs, bool leadingFlag) {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_AHDLC, "CProtAHDLC::Send(iSize=%d, iTimeout=%d)", static_cast<int>(size), timeoutMs);
    static constexpr const char* kTooLong = "Error. String size exceeds maximum buffer size.";
    if (size > hdlc::kMaxPayload || (size > 0 && !payload)) {
        if (log) log->Log(LOG_INF_AHDLC, "%s", kTooLong);
        return false;
    }
    if (!port_) return false;

    uint8_t frame[hdlc::kMaxFrame];
    const uint8_t* out = payload;
    size_t length = size;
    if (rawMode_ == 0) {
        // A result of 0 means no frame was made, and it is caught before the port is touched, so
        // no partial frame goes out.
        length = hdlc::EncodeFrame(payload, size, leadingFlag, frame, sizeof frame);
        if (length == 0) {
            if (log) log->Log(LOG_INF_AHDLC, "%s", kTooLong);
            return false;
        }
        out = frame;
    }
    // An empty payload in raw mode writes nothing and counts as sent, since 0 == 0.
    const size_t sent = length ? port_->Send(out, length) : 0;
    const bool ok = sent == length;
    if (log) log->Log(LOG_RET_AHDLC, "CProtAHDLC::Send(_iALen=%d) ... %s", static_cast<int>(length), ok ? "OK" : "FAIL");
    return ok;
}

bool CProtAHDLC::Receive(uint8_t* buffer, uint32_t* length, int timeoutMs) {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t want = length ? *length : 0;
    // Filled before the read: asking for 8 bytes and getting 3 leaves bytes 3 to 7 at 0xFF.
    if (want) std::memset(buffer, 0xFF, want);
    const size_t got = (port_ && want) ? port_->Receive(buffer, want) : 0;
    if (length) *length = static_cast<uint32_t>(got);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time is judged only after the read, in whole milliseconds, and does not cut it short. On
    // false the buffer and *length still hold what was read; an empty read within the time returns
    // true with *length 0.
    if (took.count() > timeoutMs) {
        if (log) log->Log(LOG_INF_AHDLC, "Timeout error. Aborting.");
        return false;
    }
    return true;
}

}  // namespace diaglink
