#pragma once
// The windowed writer's side of the link: the stream-write packet going out, the receive path
// that takes the running transfer's frames into the FIFO, and the classification of what the
// programmer answered.
#include <algorithm>
#include <cstdint>
#include <string>

#include "hdlc_codec.h"
#include "qlib.h"
#include "send_ctrl.h"

namespace streamdl {

constexpr uint32_t kStreamPacketHeader = 5;  // 0x07 and the block's offset
// The largest block whose packet always fits one frame, even when every byte (the check sequence
// too) has to be escaped.
constexpr uint32_t kMaxStreamBlockSize = static_cast<uint32_t>(
    std::min((hdlc::kMaxStuffed - 2 * 2) / 2, hdlc::kMaxPayload) - kStreamPacketHeader);
constexpr uint32_t kFallbackBlockSize = 1024;

// The block size a transfer uses for the one the programmer announced: 0 becomes 1024, and no
// block is larger than a frame can always carry.
constexpr uint32_t UsableBlockSize(uint32_t announced) {
    if (announced == 0) return kFallbackBlockSize;
    return announced < kMaxStreamBlockSize ? announced : kMaxStreamBlockSize;
}

// HRX_FifoHandle's verdicts on the oldest message.
enum HrxVerdict : int {
    kHrxFatal = -1,        // error frame
    kHrxAcknowledged = 0,  // block written at the acknowledged offset
    kHrxNotHandled = 1,    // an answer of another kind, or nothing there
    kHrxMismatch = 2,      // block written at another offset
    kHrxLogMessage = 3,    // log frame
    kHrxNop = 4,           // no-operation answer
};

StreamWriterState& Writer();

// True when the frame belongs to the running transfer; it is then queued (cut to 255 bytes), or
// dropped when the FIFO is full, and never decoded elsewhere.
bool HRX_TargetCB(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging);
// The receive path's entry: HRX_TargetCB, under the SendCtrl mutex when the profile says so.
bool HRX_ForwardCallback(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging);
// Sends the packet of count image bytes at offset; whether the link wrote it.
bool HRX_SendBlock(ResourceContext handle, const uint8_t* image, uint32_t offset, uint32_t count);
// A new empty ring for a window, and the handle's link response queue emptied (false when it
// could not be).
bool HRX_FifoInit(uint16_t window, ResourceContext handle);
bool HRX_FifoIsEmpty();
bool HRX_TargetInit();
void HRX_TargetClose();
void HRX_FifoClose();
// What a classified message was besides its verdict.
struct HrxAnswer {
    bool block = false;      // a block-written answer (0x08), whatever its offset or length
    bool sentBlock = false;  // ... naming an offset below SendCtrl::sentEnd: it answers a request
};

// Takes the oldest FIFO message and classifies it against ctrl (whose mutex the caller holds). An
// answer is an acknowledgement only for the block at the acknowledged offset, and only once that
// block was handed to the link; any other offset is a mismatch.
int HRX_FifoHandle(SendCtrl& ctrl, bool logging, HrxAnswer* answer = nullptr);

// Frames of the running transfer go to the writer for as long as one of these lives.
class ReceivePathSwitch {
public:
    ReceivePathSwitch();
    ~ReceivePathSwitch();
    ReceivePathSwitch(const ReceivePathSwitch&) = delete;
    ReceivePathSwitch& operator=(const ReceivePathSwitch&) = delete;
};

// The 32-bit millisecond tick the writer's log lines show.
uint32_t WriterTick();
// One log line, printf-formatted.
std::string WriterText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace streamdl
