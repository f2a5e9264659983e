#pragma once
// Turns the bytes the read thread receives into packets: HDLC frames in packet mode 0, raw text in
// modes 1 and 2. Pure over bytes, so it can be tested and fuzzed without a port or a thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "hdlc_codec.h"

namespace diaglink {

class ReadAssembler {
public:
    static constexpr size_t kMaxPacket = 4096;

    enum class Kind {
        GoodFrame,      // check sequence verified; posted
        AsyncFrame,     // log, event, message or debug packet, posted without checking
        BadFrame,       // wrong check sequence; dropped
        AbortedFrame,   // escape followed by a flag; dropped
        Overflow,       // kMaxPacket bytes without an end; posted as they are
        RawData,        // raw bytes while no raw reply is awaited; posted
        RawReply,       // raw text ending in "OK" or "ERROR"; posted
    };
    // Called for every packet found; post tells whether it goes on to the dispatcher.
    using Sink = std::function<void(Kind kind, const uint8_t* bytes, size_t length)>;

    static bool Posts(Kind kind) { return kind != Kind::BadFrame && kind != Kind::AbortedFrame; }
    // Whether a posted packet may answer a request. A run cut for want of a flag was never
    // checked: it goes to the callback and the log only.
    static bool MayAnswer(Kind kind) { return Posts(kind) && kind != Kind::Overflow; }
    static bool IsUncheckedKind(uint8_t firstByte) {
        return firstByte == 0x10 || firstByte == 0x1F || firstByte == 0x60 || firstByte == 0x79;
    }

    void Feed(const uint8_t* data, size_t length, int packetMode, bool rawReplyAwaited, const Sink& sink);
    // Forgets a partial frame and the escape state (after the AT switch took the port's bytes).
    void ResetFrame() { deframer_.Reset(); }
    // Forgets raw reply text collected so far.
    void ResetRawText() { rawText_.clear(); }
    size_t PendingFrameBytes() const { return deframer_.pending(); }
    size_t PendingRawText() const { return rawText_.size(); }

private:
    void feedRawReply(const uint8_t* data, size_t length, const Sink& sink);

    hdlc::Deframer deframer_{kMaxPacket};
    std::vector<uint8_t> rawText_;
};

}  // namespace diaglink
