#include "frame_writer.h"

#include "hdlc_codec.h"

namespace phonesim {

std::vector<uint8_t> FrameBytes(const std::vector<uint8_t>& packet, bool leadingFlag, bool badCrc) {
    std::vector<uint8_t> frame = hdlc::EncodeFrame(packet, leadingFlag);
    if (!badCrc || frame.empty()) return frame;
    // Flip bits of the check sequence and stuff it again; the payload stays as it was.
    uint16_t fcs = static_cast<uint16_t>(hdlc::Crc16(packet.data(), packet.size()) ^ 0x5AA5);
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 4);
    if (leadingFlag) out.push_back(hdlc::kFlag);
    auto put = [&out](uint8_t b) {
        if (b == hdlc::kFlag || b == hdlc::kEscape) {
            out.push_back(hdlc::kEscape);
            b ^= hdlc::kEscapeXor;
        }
        out.push_back(b);
    };
    for (uint8_t b : packet) put(b);
    put(static_cast<uint8_t>(fcs & 0xFF));
    put(static_cast<uint8_t>(fcs >> 8));
    out.push_back(hdlc::kFlag);
    return out;
}

}  // namespace phonesim
