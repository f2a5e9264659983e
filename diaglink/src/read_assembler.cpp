/*
 * Sorts received bytes into packets and hands each to the sink with its kind. In mode 0 the
 * deframer finds the frames; otherwise bytes pass straight through, or are collected until a reply
 * ends. Partial frames and reply text survive between calls, so a packet may arrive in several
 * pieces.
 */
#include "read_assembler.h"

#include <algorithm>
#include <cstring>

namespace diaglink {

namespace {

bool endsWith(const std::vector<uint8_t>& text, const char* word) {
    const size_t n = std::strlen(word);
    return text.size() >= n && std::memcmp(text.data() + text.size() - n, word, n) == 0;
}

}  // namespace

void ReadAssembler::Feed(const uint8_t* data, size_t length, int packetMode, bool rawReplyAwaited, const Sink& sink) {
    if (data == nullptr || length == 0) return;
    if (packetMode == 0) {
        deframer_.Feed(data, length, [&](hdlc::Deframer::Event event, const uint8_t* bytes, size_t n) {
            switch (event) {
            case hdlc::Deframer::Event::Frame:
                // The first byte is tested before the check sequence, because these kinds are
                // passed on whatever their check sequence says.
                if (IsUncheckedKind(bytes[0])) sink(Kind::AsyncFrame, bytes, n);
                else if (hdlc::HasGoodFcs(bytes, n)) sink(Kind::GoodFrame, bytes, n);
                else sink(Kind::BadFrame, bytes, n);
                break;
            case hdlc::Deframer::Event::Aborted: sink(Kind::AbortedFrame, bytes, n); break;
            case hdlc::Deframer::Event::Overflow: sink(Kind::Overflow, bytes, n); break;
            }
        });
        return;
    }
    if (rawReplyAwaited) {
        feedRawReply(data, length, sink);
        return;
    }
    // Splits long input: 10000 bytes become packets of 4096, 4096 and 1808.
    for (size_t offset = 0; offset < length; offset += kMaxPacket)
        sink(Kind::RawData, data + offset, std::min(kMaxPacket, length - offset));
}

void ReadAssembler::feedRawReply(const uint8_t* data, size_t length, const Sink& sink) {
    for (size_t i = 0; i < length; ++i) {
        if (rawText_.size() >= kMaxPacket) {
            sink(Kind::Overflow, rawText_.data(), rawText_.size());
            rawText_.clear();
            continue;  // this byte is dropped, as with a frame that never ends
        }
        rawText_.push_back(data[i]);
        const uint8_t b = data[i];
        // The reply is posted at its last letter, so a line end after "OK" becomes the start of
        // the next text.
        if ((b == 'K' && endsWith(rawText_, "OK")) || (b == 'R' && endsWith(rawText_, "ERROR"))) {
            sink(Kind::RawReply, rawText_.data(), rawText_.size());
            rawText_.clear();
        }
    }
}

}  // namespace diaglink
