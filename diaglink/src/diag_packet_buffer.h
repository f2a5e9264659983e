#pragma once
// The request builder and answer reader of one phone context. Appends are little-endian; answers
// are read backwards from their end. An append that does not fit marks the request bad, so a
// request is refused rather than sent truncated.
#include <cstddef>
#include <cstdint>

namespace diaglink {

class CDiagPacketBuffer {
public:
    static constexpr size_t kAreaSize = 4096;

    CDiagPacketBuffer() { Reset(); }

    void Reset();
    void PutByte(uint8_t value);
    void PutWord(uint16_t value);
    void PutDword(uint32_t value);
    void PutBytes(const uint8_t* bytes, size_t n);

    bool PopByte(uint8_t& out);
    bool PopWord(uint16_t& out);
    bool PopDword(uint32_t& out);
    bool PopBytes(uint8_t* out, size_t n);
    void SetReadLength(uint16_t n);

    uint8_t* Request() { return request_; }
    const uint8_t* Request() const { return request_; }
    uint16_t RequestLength() const { return requestLength_; }
    // False once an append was refused since the last Reset.
    bool RequestComplete() const { return complete_; }
    uint8_t* Response() { return response_; }
    const uint8_t* Response() const { return response_; }
    // In/out size for the exchange: capacity before, answer length (without check bytes) after.
    uint16_t& ResponseLength() { return responseLength_; }
    uint16_t ResponseLength() const { return responseLength_; }

private:
    bool fits(size_t n) const { return requestLength_ + n <= kAreaSize - 1; }
    bool take(size_t n);

    uint8_t request_[kAreaSize];
    uint8_t response_[kAreaSize];
    uint16_t requestLength_ = 0;
    uint16_t responseLength_ = kAreaSize;
    uint16_t readPosition_ = 0;
    bool readStarted_ = false;  // a position of 0 also means "all read"
    bool complete_ = true;
};

}  // namespace diaglink
