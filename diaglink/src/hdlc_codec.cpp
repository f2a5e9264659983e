#include "hdlc_codec.h"

#include <array>

namespace hdlc {
namespace {
constexpr uint16_t kPoly = 0x8408;  // reflected 0x1021

constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ kPoly) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = makeTable();
static_assert(kTable[1] == 0x1189 && kTable[255] == 0x0F78, "standard FCS-16 table");

inline bool needsEscape(uint8_t b) { return b == kFlag || b == kEscape; }
}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16Bits(const uint8_t* data, size_t lengthInBits) {
    const size_t whole = lengthInBits / 8;
    uint16_t crc = Crc16Update(kCrcInit, data, whole);
    const size_t rest = lengthInBits % 8;
    if (rest) {
        uint8_t b = data[whole];
        for (size_t k = 0; k < rest; ++k, b >>= 1)
            crc = ((crc ^ b) & 1) ? static_cast<uint16_t>((crc >> 1) ^ kPoly) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

size_t EncodeFrame(const uint8_t* payload, size_t length, bool leadingFlag, uint8_t* out, size_t capacity) {
    if (length > kMaxPayload || capacity < kMaxFrame) return 0;
    const uint16_t fcs = Crc16(payload, length);
    const uint8_t tail[2] = {static_cast<uint8_t>(fcs & 0xFF), static_cast<uint8_t>(fcs >> 8)};
    size_t n = 0;
    if (leadingFlag) out[n++] = kFlag;
    const size_t bodyStart = n;
    auto put = [&](uint8_t b) -> bool {
        if (needsEscape(b)) {
            if (n - bodyStart + 2 > kMaxStuffed) return false;
            out[n++] = kEscape;
            out[n++] = static_cast<uint8_t>(b ^ kEscapeXor);
        } else {
            if (n - bodyStart + 1 > kMaxStuffed) return false;
            out[n++] = b;
        }
        return true;
    };
    for (size_t i = 0; i < length; ++i)
        if (!put(payload[i])) return 0;
    if (!put(tail[0]) || !put(tail[1])) return 0;
    out[n++] = kFlag;
    return n;
}

std::vector<uint8_t> EncodeFrame(const std::vector<uint8_t>& payload, bool leadingFlag) {
    std::vector<uint8_t> out(kMaxFrame);
    out.resize(EncodeFrame(payload.data(), payload.size(), leadingFlag, out.data(), out.size()));
    return out;
}

long DecodeFrame(const uint8_t* wire, size_t length, uint8_t* out, size_t capacity) {
    if (length > 0 && wire[length - 1] == kFlag) --length;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = wire[i];
        if (b == kEscape) {
            if (++i >= length) return -1;
            b = static_cast<uint8_t>(wire[i] ^ kEscapeXor);
        }
        if (n >= capacity) return -1;
        out[n++] = b;
    }
    return static_cast<long>(n);
}

}  // namespace hdlc
