/*
 * Finds the first of eight magics in a byte sequence and computes the 30-bit header checksum. The
 * masked halves are unmasked once into integers, shared by building a magic and matching one. A
 * scan keeps its position between windows, so each window must start no later than the first
 * unchecked offset. The whole-buffer search is the same scan fed a single window, while the
 * checksum stands apart and uses a table built at compile time.
 */
#include "package_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace uce {

namespace {

// The halves are stored masked and in separate tables, so neither the compiler's constant pool
// nor the linker can line them up into a whole magic in our own executables.
constexpr uint8_t kMask = 0xA5;
constexpr uint8_t kHeadsMasked[2][4] = {
    {'U' ^ kMask, 'P' ^ kMask, 'C' ^ kMask, 'P' ^ kMask},
    {'U' ^ kMask, 'C' ^ kMask, 'C' ^ kMask, 'P' ^ kMask},
};
constexpr uint8_t kTailsMasked[4][4] = {
    {'K' ^ kMask, 'G' ^ kMask, ' ' ^ kMask, ' ' ^ kMask},
    {'K' ^ kMask, 'G' ^ kMask, 'C' ^ kMask, ' ' ^ kMask},
    {'K' ^ kMask, 'G' ^ kMask, 0x88 ^ kMask, ' ' ^ kMask},
    {'K' ^ kMask, 'G' ^ kMask, 0x88 ^ kMask, 'C' ^ kMask},
};

struct Halves {
    uint32_t heads[2];
    uint32_t tails[4];
};

// The bytes keep their memory order inside the integer, so comparing it with a value loaded the
// same way from data compares the bytes themselves.
uint32_t unmask(const uint8_t masked[4]) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(masked[i] ^ kMask);
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

const Halves& halves() {
    static const Halves h = [] {
        Halves x{};
        for (int i = 0; i < 2; ++i) x.heads[i] = unmask(kHeadsMasked[i]);
        for (int i = 0; i < 4; ++i) x.tails[i] = unmask(kTailsMasked[i]);
        return x;
    }();
    return h;
}

// Kind at data (8 readable bytes), or 0. Kinds 1-4 begin with the first head, 5-8 with the second.
inline int kindAt(const uint8_t* p, const Halves& h) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + 4, 4);
    for (int hi = 0; hi < 2; ++hi) {
        if (head != h.heads[hi]) continue;
        for (int ti = 0; ti < 4; ++ti)
            if (tail == h.tails[ti]) return hi * 4 + ti + 1;
    }
    return 0;
}

// First magic at an offset in [from, to] (inclusive, to + 8 <= length), or -1.
int64_t scanRange(const uint8_t* data, uint64_t from, uint64_t to, const Halves& h, int* kind) {
    // Both heads begin with the same byte, so one memchr search finds candidates for all eight
    // kinds. The low byte is the first in memory only on a little-endian machine.
    const uint8_t first = static_cast<uint8_t>(h.heads[0] & 0xFF);
    uint64_t i = from;
    while (i <= to) {
        const void* hit = std::memchr(data + i, first, to - i + 1);
        if (!hit) return -1;
        i = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data);
        if (const int k = kindAt(data + i, h)) {
            *kind = k;
            return static_cast<int64_t>(i);
        }
        ++i;
    }
    return -1;
}

constexpr uint32_t kPoly = 0x2030B9C7u << 2;  // CRC-30/CDMA, aligned to the top of 32 bits
constexpr uint32_t kInit = 0x3FFFFFFFu << 2;

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
        t[n] = c;
    }
    return t;
}
constexpr auto kTable = makeTable();

}  // namespace

void MagicBytes(int kind, uint8_t out[kMagicSize]) {
    if (kind < 1 || kind > 8) {
        std::memset(out, 0, kMagicSize);
        return;
    }
    const Halves& h = halves();
    // Reverses the numbering in kindAt: kind 7 gives 6 / 4 = 1 and 6 % 4 = 2, the second head with
    // the third tail.
    std::memcpy(out, &h.heads[(kind - 1) / 4], 4);
    std::memcpy(out + 4, &h.tails[(kind - 1) % 4], 4);
}

MagicScan::MagicScan(uint64_t length, std::function<void(int)> progress)
    : length_(length), progress_(std::move(progress)) {}

int64_t MagicScan::Feed(const uint8_t* window, uint64_t start, uint64_t size, int* kind) {
    *kind = 0;
    // The length checks also keep the subtractions of kMagicSize below from wrapping, and a window
    // starting past next_ is refused because it would leave offsets unchecked.
    if (length_ < kMagicSize || !window || start > next_ || size < kMagicSize) return -1;
    const uint64_t last = length_ - kMagicSize;
    if (!started_) {
        started_ = true;
        if (progress_) progress_(0);
    }
    const Halves& h = halves();
    const uint64_t to = std::min(start + size - kMagicSize, last);
    while (next_ <= to) {
        uint64_t segmentEnd = to;
        if (progress_ && nextPercent_ <= 100) {
            // First offset whose percentage reaches the next whole percent.
            const auto bandEnd =
                static_cast<uint64_t>((static_cast<unsigned __int128>(length_) * nextPercent_ + 99) / 100);
            // With length 50, 1% and 2% both round up to offset 1. There 1 * 100 / 50 is 2, so 1
            // is passed over and 2 is reported.
            if (bandEnd <= next_) {
                // Several percentages can rise at one offset in short buffers: report only the highest.
                if (bandEnd <= last &&
                    static_cast<uint64_t>((static_cast<unsigned __int128>(bandEnd) * 100) / length_) ==
                        static_cast<uint64_t>(nextPercent_))
                    progress_(nextPercent_);
                ++nextPercent_;
                continue;
            }
            segmentEnd = std::min(segmentEnd, bandEnd - 1);
        }
        const int64_t at = scanRange(window, next_ - start, segmentEnd - start, h, kind);
        if (at >= 0) return at + static_cast<int64_t>(start);
        // Moves on only after a miss, so feeding the same window again after a hit finds the same
        // magic. At a window's end the last 7 bytes stay unchecked as starts, and the next window
        // must include them again.
        next_ = segmentEnd + 1;
    }
    return -1;
}

int64_t FindMagic(const uint8_t* data, uint64_t length, int* kind, const std::function<void(int)>& progress) {
    *kind = 0;
    if (!data || length < kMagicSize) return -1;
    return MagicScan(length, progress).Feed(data, 0, length, kind);
}

uint32_t Crc30(const uint8_t* data, uint16_t bitCount) {
    uint32_t crc = kInit;
    const size_t whole = bitCount / 8;
    for (size_t i = 0; i < whole; ++i) crc = (crc << 8) ^ kTable[((crc >> 24) ^ data[i]) & 0xFF];
    const unsigned rest = bitCount % 8;
    // Leftover bits are taken from the high end of the next byte, which is read only when there
    // are some: 12 bits use one whole byte and the top four bits of the second.
    if (rest) {
        const uint8_t b = data[whole];
        for (unsigned k = 0; k < rest; ++k) {
            const uint32_t bit = (b >> (7 - k)) & 1u;
            crc = (((crc >> 31) ^ bit) & 1u) ? (crc << 1) ^ kPoly : (crc << 1);
        }
    }
    // The register holds the checksum in its upper 30 bits, so the shift drops the two unused low
    // bits after the complement. Zero input bits give 0.
    return (~crc >> 2) & 0x3FFFFFFFu;
}

}  // namespace uce
