// The windowed writer's receive path and packets: frames of the running transfer go into the
// FIFO instead of the reply decoder, and every field read from a queued frame lies inside it.
#include "hrx_target.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "klib_log.h"
#include "klib_state.h"
#include "le_bytes.h"

namespace streamdl {

namespace {

// Trailing bytes cut from a frame before it is queued: a 9-byte frame is stored as 7 bytes, and
// one of 2 bytes or fewer is not taken because nothing would remain.
constexpr uint32_t kCheckBytes = 2;
constexpr size_t kFixedPacketArea = 2048;

class WriterReceivePath : public FrameTaker {
public:
    bool Take(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging) override {
        return HRX_ForwardCallback(size, frame, handle, logging);
    }
};

// The phone's text of an error or log frame: from byte 1 up to a line feed or the end of what was
// kept, control characters (binary fields too) shown as '.'.
std::string messageText(const RxFifoMessage& m) {
    std::string text;
    for (size_t i = 1; i < m.length && m.bytes[i] != '\n'; ++i)
        text.push_back(m.bytes[i] < 0x20 || m.bytes[i] == 0x7F ? '.' : static_cast<char>(m.bytes[i]));
    return text;
}

}  // namespace

StreamWriterState& Writer() { return State().writer; }

bool HRX_TargetCB(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging) {
    if (frame == nullptr || size <= kCheckBytes) return false;
    // Frames of any other port are left to the normal decoding, and the null test keeps a null
    // handle from matching a SendCtrl that holds none.
    if (handle == nullptr || handle != SendCtrl_GetHandle(Writer().ctrl)) return false;
    // The result of Put decides only whether the line is logged; a frame the FIFO refuses still
    // counts as taken.
    if (Writer().fifo.Put(frame, size - kCheckBytes))
        KlibLogWrite(logging, LogFile::Cb, "Message put into RxFifo structure (HRX_TargetCB)\n");
    return true;
}

bool HRX_ForwardCallback(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging) {
    if (!CurrentProfile().fifoPutUnderSendLock) return HRX_TargetCB(size, frame, handle, logging);
    // HRX_FifoHandle runs with this same mutex held by its caller, so under such a profile no
    // frame is queued while an answer is being classified.
    std::lock_guard lock(Writer().ctrl.mutex);
    return HRX_TargetCB(size, frame, handle, logging);
}

bool HRX_SendBlock(ResourceContext handle, const uint8_t* image, uint32_t offset, uint32_t count) {
    // Summed as size_t so that a huge count cannot wrap; the link takes a 16-bit length, so the
    // largest count that passes is 65530.
    const size_t length = size_t{kStreamPacketHeader} + count;
    if (length > UINT16_MAX) return false;
    uint8_t fixed[kFixedPacketArea];
    std::unique_ptr<uint8_t[]> large;
    uint8_t* packet = fixed;
    // A block of 2042 bytes makes a 2047-byte packet and stays on the stack; from 2043 bytes on
    // the packet goes to the heap.
    if (length >= kFixedPacketArea) {
        large = std::make_unique_for_overwrite<uint8_t[]>(length);
        packet = large.get();
    }
    packet[0] = 0x07;
    // Lowest byte first, as le::U32 reads it back from the answer: offset 0x00012345 is sent as 45
    // 23 01 00.
    for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<uint8_t>(offset >> (8 * i));
    // Nothing here knows the image size, so the caller must keep offset + count inside the image.
    std::copy(image + offset, image + offset + count, packet + kStreamPacketHeader);
    const auto timeout = static_cast<uint32_t>(CurrentProfile().packetSendTimeout.count());
    return Link().SendASync(handle, static_cast<uint16_t>(length), packet, timeout, 1) != 0;
}

bool HRX_FifoInit(uint16_t window, ResourceContext handle) {
    // One slot more than the window, so a full window of answers and one frame besides it fit.
    Writer().fifo.Create(size_t{window} + 1);
    return Link().FlushResponseQueue(handle) != 0;
}

bool HRX_FifoIsEmpty() { return Writer().fifo.IsEmpty(); }

bool HRX_TargetInit() { return true; }

void HRX_TargetClose() {}

void HRX_FifoClose() {}

int HRX_FifoHandle(SendCtrl& ctrl, bool logging, HrxAnswer* answer) {
    HrxAnswer ignored;
    HrxAnswer& a = answer != nullptr ? *answer : ignored;
    // Cleared before anything is read, so an empty FIFO leaves no flags from an earlier message.
    a = {};
    RxFifoMessage m;
    if (!Writer().fifo.Get(m) || m.length == 0) return kHrxNotHandled;
    a.block = m.bytes[0] == 0x08;
    switch (m.bytes[0]) {
    case 0x08: {
        if (m.length < kStreamPacketHeader) return kHrxNotHandled;
        const uint32_t offset = le::U32(&m.bytes[1]);
        // A programmer may answer ahead of what it received; such an answer is no progress.
        a.sentBlock = offset < ctrl.sentEnd;
        // With ackOffset 0x400 and sentEnd 0x800, an answer for 0x400 is the acknowledgement,
        // while 0x800 is a mismatch with sentBlock false.
        if (offset == ctrl.ackOffset && a.sentBlock) return kHrxAcknowledged;
        KlibLogWrite(logging, LogFile::Rx,
                     WriterText("HRX_FifoHandle: block written NAK: 0x%8.8X expected, but received 0x%8.8X; "
                                "time: 0x%8.8X\n",
                                ctrl.ackOffset, offset, WriterTick()));
        return kHrxMismatch;
    }
    case 0x0A: return kHrxNop;
    case 0x0D:
        if (logging)
            KlibLogWrite(true, LogFile::Rx, WriterText("HRX_FifoHandle: STR_DL_CMD_ERROR: %s\n", messageText(m).c_str()));
        return kHrxFatal;
    case 0x0E:
        if (logging)
            KlibLogWrite(true, LogFile::Rx, WriterText("HRX_FifoHandle: STR_DL_CMD_LOG: %s\n", messageText(m).c_str()));
        return kHrxLogMessage;
    default: return kHrxNotHandled;
    }
}

ReceivePathSwitch::ReceivePathSwitch() {
    StreamWriterState& w = Writer();
    std::lock_guard lock(w.routeMutex);
    // Switches may nest: only the first one installs the path, and the mutex keeps the count and
    // the installed taker in step.
    if (w.routeUsers++ > 0) return;
    if (!w.receivePath) w.receivePath = std::make_shared<WriterReceivePath>();
    SetFrameTaker(w.receivePath);
}

ReceivePathSwitch::~ReceivePathSwitch() {
    StreamWriterState& w = Writer();
    std::lock_guard lock(w.routeMutex);
    if (--w.routeUsers == 0) SetFrameTaker(nullptr);
}

uint32_t WriterTick() { return static_cast<uint32_t>(platform::TickMs()); }

std::string WriterText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // One extra byte for the terminator vsnprintf writes, cut off again afterwards; a length
        // of 0 or a format error gives an empty string.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace streamdl
