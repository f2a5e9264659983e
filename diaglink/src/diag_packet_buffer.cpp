/*
 * Builds one request front to back and takes its answer apart back to front, in two fixed areas.
 * Appends go through PutBytes; a refused one changes nothing but the complete flag, which stays
 * false until Reset. Reads go through take, which fixes the answer length at the first read unless
 * SetReadLength has set it. So a caller resets, appends, lets the exchange store the answer
 * length, and only then reads.
 */
#include "diag_packet_buffer.h"
#include "le_bytes.h"

#include <algorithm>
#include <cstring>

namespace diaglink {

void CDiagPacketBuffer::Reset() {
    std::memset(request_, 0xAA, sizeof request_);
    std::memset(response_, 0xBB, sizeof response_);
    requestLength_ = 0;
    responseLength_ = kAreaSize;
    readPosition_ = 0;
    readStarted_ = false;
    complete_ = true;
}

// The size is compared first because the sum in fits could wrap for a huge n. With 4090 bytes
// present, 5 more fit and 6 are refused.
void CDiagPacketBuffer::PutBytes(const uint8_t* bytes, size_t n) {
    // The request area keeps its last byte free, as the original limits did (PutByte below 4095).
    if (n > kAreaSize || !fits(n) || (n > 0 && bytes == nullptr)) {
        complete_ = false;
        return;
    }
    if (n > 0) std::memcpy(request_ + requestLength_, bytes, n);
    requestLength_ = static_cast<uint16_t>(requestLength_ + n);
}

void CDiagPacketBuffer::PutByte(uint8_t value) { PutBytes(&value, 1); }

void CDiagPacketBuffer::PutWord(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    PutBytes(b, 2);
}

void CDiagPacketBuffer::PutDword(uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    PutBytes(b, 4);
}

// Moves the position down past n bytes, or leaves it alone when fewer remain. For a 136-byte
// answer the first word is bytes 134 and 135.
bool CDiagPacketBuffer::take(size_t n) {
    if (!readStarted_) {
        readPosition_ = std::min<uint16_t>(responseLength_, kAreaSize);
        readStarted_ = true;
    }
    if (readPosition_ < n) return false;
    readPosition_ = static_cast<uint16_t>(readPosition_ - n);
    return true;
}

bool CDiagPacketBuffer::PopBytes(uint8_t* out, size_t n) {
    if (!take(n)) return false;
    if (n > 0) std::memcpy(out, response_ + readPosition_, n);
    return true;
}

bool CDiagPacketBuffer::PopByte(uint8_t& out) { return PopBytes(&out, 1); }

bool CDiagPacketBuffer::PopWord(uint16_t& out) {
    uint8_t b[2];
    if (!PopBytes(b, 2)) return false;
    out = le::U16(b);
    return true;
}

bool CDiagPacketBuffer::PopDword(uint32_t& out) {
    uint8_t b[4];
    if (!PopBytes(b, 4)) return false;
    out = le::U32(b);
    return true;
}

void CDiagPacketBuffer::SetReadLength(uint16_t n) {
    readPosition_ = std::min(responseLength_, n);
    readStarted_ = true;
}

}  // namespace diaglink
