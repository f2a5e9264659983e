#pragma once
// Asynchronous HDLC framing of diagnostic packets: CRC-16/X.25 check sequence (low byte first),
// 0x7D/0x7E byte stuffing, 0x7E flag after the frame. Pure functions, shared by the host side
// and the simulated phone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hdlc {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint16_t kCrcInit = 0xFFFF;
constexpr uint16_t kGoodFcsResidue = 0x0F47;
constexpr size_t kMaxPayload = 4093;
constexpr size_t kMaxStuffed = 4096;                  // escaped payload + check sequence
constexpr size_t kMaxFrame = kMaxStuffed + 2;         // with a leading and a trailing flag

// The length of the leading run of bytes that need no stuffing (neither 0x7D nor 0x7E).
// Eight bytes at a time: framing spends most of its time here on ordinary payloads.
inline size_t PlainRun(const uint8_t* data, size_t length) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        const uint64_t a = v ^ (kOnes * kEscape), b = v ^ (kOnes * kFlag);
        // A zero byte in a or b marks a control byte; the lowest marked byte is exact.
        const uint64_t hit = ((a - kOnes) & ~a & kHighs) | ((b - kOnes) & ~b & kHighs);
        if (hit) {
            if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return i + static_cast<size_t>(__builtin_ctzll(hit) / 8);
            break;
        }
    }
    while (i < length && data[i] != kEscape && data[i] != kFlag) ++i;
    return i;
}

// Runs the register over whole bytes (no final complement).
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length);
// The check value: register from 0xFFFF over the bytes, complemented.
inline uint16_t Crc16(const uint8_t* data, size_t length) {
    return static_cast<uint16_t>(~Crc16Update(kCrcInit, data, length));
}
// The same over a bit length; a trailing part of a byte is processed bit by bit.
uint16_t Crc16Bits(const uint8_t* data, size_t lengthInBits);
// True when the bytes end in their own check sequence.
inline bool HasGoodFcs(const uint8_t* data, size_t length) {
    return length >= 2 && Crc16(data, length) == kGoodFcsResidue;
}

// Frames a payload into out (capacity kMaxFrame is always enough). Returns the frame length, or 0
// when the payload exceeds kMaxPayload or its stuffed form exceeds kMaxStuffed.
size_t EncodeFrame(const uint8_t* payload, size_t length, bool leadingFlag, uint8_t* out, size_t capacity);
std::vector<uint8_t> EncodeFrame(const std::vector<uint8_t>& payload, bool leadingFlag = false);
// The same with a given check sequence, for a peer that must be able to send a wrong one.
size_t EncodeFrameWithFcs(const uint8_t* payload, size_t length, uint16_t fcs, bool leadingFlag, uint8_t* out,
                          size_t capacity);

// Unstuffs one frame (without flags, or with its trailing flag) into out. Returns the unstuffed
// length (payload + check sequence), or -1 when it does not fit or an escape is left dangling.
long DecodeFrame(const uint8_t* wire, size_t length, uint8_t* out, size_t capacity);

// A streaming deframer: bytes arrive in any pieces; a flag ends a frame; an escape applies to the
// next byte even across pieces. A flag clears a pending escape, and an escape followed by a flag
// aborts the frame, so a good frame after it is never spoiled.
class Deframer {
public:
    enum class Event { Frame, Aborted, Overflow };
    explicit Deframer(size_t capacity = kMaxStuffed) : capacity_(capacity) { buffer_.reserve(capacity); }

    // Calls sink(Event, const uint8_t* data, size_t length) for each completed frame (unstuffed,
    // check sequence still at the end), aborted frame, and each run of capacity bytes without a
    // flag (Overflow: declared when one more byte that is no flag arrives; that byte is dropped).
    // A frame of exactly capacity bytes followed by its flag is a frame like any other.
    template <typename Sink>
    void Feed(const uint8_t* data, size_t length, Sink&& sink) {
        size_t i = 0;
        while (i < length) {
            if (!escape_ && data[i] != kEscape && data[i] != kFlag) {
                // Copy a run of ordinary bytes at once, never past the capacity.
                const size_t room = capacity_ - buffer_.size();
                const size_t run = PlainRun(data + i, length - i < room ? length - i : room);
                if (run) {
                    buffer_.insert(buffer_.end(), data + i, data + i + run);
                    i += run;
                    continue;
                }
            }
            uint8_t b = data[i++];
            if (b == kFlag) {
                if (escape_) {
                    escape_ = false;
                    sink(Event::Aborted, buffer_.data(), buffer_.size());
                } else if (!buffer_.empty()) {
                    sink(Event::Frame, buffer_.data(), buffer_.size());
                }
                buffer_.clear();
                continue;
            }
            if (b == kEscape && !escape_) { escape_ = true; continue; }
            if (escape_) { b ^= kEscapeXor; escape_ = false; }
            if (buffer_.size() >= capacity_) {
                sink(Event::Overflow, buffer_.data(), buffer_.size());
                buffer_.clear();
                continue;
            }
            buffer_.push_back(b);
        }
    }
    void Reset() { buffer_.clear(); escape_ = false; }
    size_t pending() const { return buffer_.size(); }

private:
    size_t capacity_;
    std::vector<uint8_t> buffer_;
    bool escape_ = false;
};

}  // namespace hdlc
