/*
 * Computes the check sequence of a packet, stuffs packet and check bytes into a frame, and takes
 * the stuffing out again. The check runs over the plain payload before stuffing, so a receiver
 * unstuffs first and then tests it. DecodeFrame does only the first half; HasGoodFcs does the
 * second. The lookup tables are built at compile time and the functions keep no state between
 * calls.
 */
#include "hdlc_codec.h"

#include <array>
#include <cstring>

namespace hdlc {
namespace {
constexpr uint16_t kPoly = 0x8408;  // reflected 0x1021

constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the register after the eight bits of i are shifted out, low bit first.
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ kPoly) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = makeTable();
static_assert(kTable[1] == 0x1189 && kTable[255] == 0x0F78, "standard FCS-16 table");

// Slicing by eight: table k advances a byte through k further zero bytes, so eight independent
// lookups replace a chain of eight dependent ones.
constexpr std::array<std::array<uint16_t, 256>, 8> makeSlices() {
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = kTable;
    for (size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr auto kSlices = makeSlices();

inline bool needsEscape(uint8_t b) { return b == kFlag || b == kEscape; }
}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length) {
    size_t i = 0;
    // The register has to meet the first two data bytes, which are the low bytes of v only on a
    // little-endian machine. The first byte has seven more behind it and so uses table 7, the last
    // uses table 0.
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        for (; i + 8 <= length; i += 8) {
            uint64_t v;
            std::memcpy(&v, data + i, 8);
            v ^= crc;
            crc = static_cast<uint16_t>(kSlices[7][v & 0xFF] ^ kSlices[6][(v >> 8) & 0xFF] ^ kSlices[5][(v >> 16) & 0xFF] ^
                                        kSlices[4][(v >> 24) & 0xFF] ^ kSlices[3][(v >> 32) & 0xFF] ^
                                        kSlices[2][(v >> 40) & 0xFF] ^ kSlices[1][(v >> 48) & 0xFF] ^ kSlices[0][v >> 56]);
        }
    }
    // Takes the bytes left over, 4 of 20 for example, or all of them on a big-endian machine.
    for (; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16Bits(const uint8_t* data, size_t lengthInBits) {
    const size_t whole = lengthInBits / 8;
    uint16_t crc = Crc16Update(kCrcInit, data, whole);
    // For 20 bits, two bytes are done whole and the low four bits of the third follow. With no
    // rest, data[whole] is not read, as it may lie past the end.
    const size_t rest = lengthInBits % 8;
    if (rest) {
        uint8_t b = data[whole];
        for (size_t k = 0; k < rest; ++k, b >>= 1)
            crc = ((crc ^ b) & 1) ? static_cast<uint16_t>((crc >> 1) ^ kPoly) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

size_t EncodeFrame(const uint8_t* payload, size_t length, bool leadingFlag, uint8_t* out, size_t capacity) {
    if (length > kMaxPayload) return 0;
    return EncodeFrameWithFcs(payload, length, Crc16(payload, length), leadingFlag, out, capacity);
}

size_t EncodeFrameWithFcs(const uint8_t* payload, size_t length, uint16_t fcs, bool leadingFlag, uint8_t* out,
                          size_t capacity) {
    // The full kMaxFrame is demanded even for a short payload, so the code below has to watch only
    // kMaxStuffed.
    if (length > kMaxPayload || capacity < kMaxFrame) return 0;
    const uint8_t tail[2] = {static_cast<uint8_t>(fcs & 0xFF), static_cast<uint8_t>(fcs >> 8)};
    size_t n = 0;
    if (leadingFlag) out[n++] = kFlag;
    uint8_t* body = out + n;
    size_t b = 0;  // stuffed bytes so far, at most kMaxStuffed
    auto put = [&](uint8_t c) -> bool {
        if (needsEscape(c)) {
            if (b + 2 > kMaxStuffed) return false;
            body[b++] = kEscape;
            body[b++] = static_cast<uint8_t>(c ^ kEscapeXor);
        } else {
            if (b + 1 > kMaxStuffed) return false;
            body[b++] = c;
        }
        return true;
    };
    // Each round copies a plain run, then escapes the control bytes after it: 01 7E 02 becomes 01
    // 7D 5E 02.
    for (size_t i = 0; i < length;) {
        const size_t run = PlainRun(payload + i, length - i);
        if (b + run > kMaxStuffed) return 0;
        std::memcpy(body + b, payload + i, run);
        b += run;
        i += run;
        while (i < length && needsEscape(payload[i]))
            if (!put(payload[i++])) return 0;
    }
    if (!put(tail[0]) || !put(tail[1])) return 0;
    // There is still room: with a leading flag and 4096 stuffed bytes this lands at index 4097,
    // the last of kMaxFrame.
    body[b++] = kFlag;
    return n + b;
}

std::vector<uint8_t> EncodeFrame(const std::vector<uint8_t>& payload, bool leadingFlag) {
    std::vector<uint8_t> out(kMaxFrame);
    // A refused payload gives length 0 and so an empty vector.
    out.resize(EncodeFrame(payload.data(), payload.size(), leadingFlag, out.data(), out.size()));
    return out;
}

long DecodeFrame(const uint8_t* wire, size_t length, uint8_t* out, size_t capacity) {
    if (length > 0 && wire[length - 1] == kFlag) --length;
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        const void* esc = wire[i] == kEscape ? wire + i : std::memchr(wire + i, kEscape, length - i);
        const size_t run = esc ? static_cast<size_t>(static_cast<const uint8_t*>(esc) - (wire + i)) : length - i;
        // n never exceeds capacity, so the subtraction cannot wrap.
        if (run > capacity - n) return -1;
        std::memcpy(out + n, wire + i, run);
        n += run;
        i += run;
        if (i == length) break;
        // For 01 7D 7E the flag is dropped first, which leaves the escape last and gives -1.
        if (++i >= length) return -1;  // an escape with nothing after it
        if (n >= capacity) return -1;
        out[n++] = static_cast<uint8_t>(wire[i++] ^ kEscapeXor);
    }
    return static_cast<long>(n);
}

}  // namespace hdlc
