#include "frame_writer.h"

#include "hdlc_codec.h"

namespace phonesim {

std::vector<uint8_t> FrameBytes(const std::vector<uint8_t>& packet, bool leadingFlag, bool badCrc) {
    if (!badCrc) return hdlc::EncodeFrame(packet, leadingFlag);
    // Flipped bits in the check sequence; the payload stays as it was, and the frame obeys the
    // same size limit as a good one.
    const uint16_t fcs = static_cast<uint16_t>(hdlc::Crc16(packet.data(), packet.size()) ^ 0x5AA5);
    std::vector<uint8_t> out(hdlc::kMaxFrame);
    out.resize(hdlc::EncodeFrameWithFcs(packet.data(), packet.size(), fcs, leadingFlag, out.data(), out.size()));
    return out;
}

}  // namespace phonesim
