#pragma once
// Little-endian fields of diagnostic packets, as every service of the phone reads and writes them.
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

}  // namespace phonesim
