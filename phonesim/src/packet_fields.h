#pragma once
// Fields of the phone's packets: little-endian for the diagnostic services, big-endian for the
// boot loader.
#include <cstddef>
#include <cstdint>

#include "le_bytes.h"
#include "phonesim/phone.h"

namespace phonesim {

inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A field past the end of the packet reads as 0.
inline uint16_t GetU16(const Bytes& b, size_t at) {
    return at + 2 > b.size() ? 0 : le::U16(b.data() + at);
}
inline uint32_t GetU32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0 : le::U32(b.data() + at);
}

inline void PutBe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Big-endian fields of bytes width; a field past the end of the packet reads as 0.
inline uint32_t GetBe(const Bytes& b, size_t at, size_t width) {
    if (at + width > b.size()) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | b[at + i];
    return v;
}
inline uint16_t GetBe16(const Bytes& b, size_t at) { return static_cast<uint16_t>(GetBe(b, at, 2)); }
inline uint32_t GetBe24(const Bytes& b, size_t at) { return GetBe(b, at, 3); }
inline uint32_t GetBe32(const Bytes& b, size_t at) { return GetBe(b, at, 4); }

}  // namespace phonesim
