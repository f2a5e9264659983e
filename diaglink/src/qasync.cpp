#include "qasync.h"

#include <algorithm>
#include <thread>

#include "platform/clock.h"
#include "platform/com_port.h"

namespace diaglink {

const char* QAsyncStatusText(int status) {
    switch (status) {
        case kQAsyncOk: return "OK";
        case kQAsyncOpenFailed: return "port could not be opened (missing or in use)";
        case kQAsyncQueueSizeRefused: return "queue sizes refused";
        case kQAsyncNoIntervalTimeouts: return "port does not support interval time-outs";
        case kQAsyncSettingsRefused: return "line settings refused";
        default: return "unknown status";
    }
}

bool QAsync::Open(uint16_t port, uint32_t bitRate, platform::Parity parity, int dataBits, int stopBits) {
    if (device_.IsOpen()) Close();
    port_ = port;
    status_ = kQAsyncOk;
    auto fail = [&](int status) {
        device_.Close();
        open_ = false;
        status_ = status;
        return false;
    };

    const auto path = platform::ComPortPath(port);
    if (!path) return fail(kQAsyncOpenFailed);
    const auto opened = device_.Open(*path);
    // A device that is no terminal cannot take the read time-outs the link depends on.
    if (opened == platform::SerialDevice::OpenResult::NotATerminal) return fail(kQAsyncNoIntervalTimeouts);
    if (opened != platform::SerialDevice::OpenResult::Ok) return fail(kQAsyncOpenFailed);
    // The driver's queues are fixed on this platform; nothing to size.
    if (!device_.Configure({bitRate, dataBits, parity, stopBits})) return fail(kQAsyncSettingsRefused);
    bitRate_ = bitRate;

    device_.SetRts(true);
    device_.SetDtr(false);  // the kernel raised DTR at open; the phone wants it low
    device_.Purge(platform::PurgeQueue::Both);
    open_ = true;
    uint8_t stale[kStaleDiscard];
    Read(stale, sizeof stale);
    return true;
}

void QAsync::Close() {
    device_.Close();
    open_ = false;
}

bool QAsync::SetBaudRate(uint32_t bitRate) {
    if (!device_.IsOpen()) return false;
    const bool ok = device_.SetBitRate(bitRate);
    if (const auto now = device_.GetBitRate()) bitRate_ = *now;
    return ok;
}

size_t QAsync::Read(uint8_t* buffer, size_t size) {
    const long r = device_.Read(buffer, size);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t QAsync::Write(const uint8_t* bytes, size_t size) {
    const long w = device_.Write(bytes, size);
    return w > 0 ? static_cast<size_t>(w) : 0;
}

size_t QAsync::ReadAvailable(uint8_t* buffer, size_t size) {
    size_t total = 0;
    while (total < size) {
        const long r = device_.Read(buffer + total, size - total);
        if (r < 0) break;  // failed or vanished: never spin on a dead port
        total += static_cast<size_t>(r);
        if (total >= size || device_.InputQueued() <= 0) break;
        // Queued but not read: wait briefly for the line discipline instead of spinning; a
        // vanished port ends the loop.
        if (r == 0 && device_.WaitReadable(1) == platform::WaitResult::Vanished) break;
    }
    return total;
}

size_t QAsync::WriteAll(const uint8_t* bytes, size_t size) {
    using platform::SteadyClock;
    const auto deadline = SteadyClock::now() + writeTimeout_;
    size_t remaining = size;
    while (remaining > 0) {
        const long w = device_.Write(bytes + (size - remaining), std::min(remaining, kWritePiece));
        if (SteadyClock::now() > deadline) return 0;
        if (w < 0) break;  // the port failed: report the short count at once
        remaining -= static_cast<size_t>(w);
        if (remaining == 0) break;
        const long queued = device_.OutputQueued();
        const bool room = queued < 0 || static_cast<size_t>(queued) < kQueueSize;
        if (w > 0 && room) continue;
        // Nothing taken, or the driver's queue is full: wait for room until the deadline rather
        // than cut the frame short.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return 0;
        if (w > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const auto ready = device_.WaitWritable(static_cast<int>(left));
        if (ready == platform::WaitResult::Vanished || ready == platform::WaitResult::Error) break;
        // A driver that reports room yet takes nothing must not turn this into a busy loop.
        if (ready == platform::WaitResult::Ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return size - remaining;
}

}  // namespace diaglink
