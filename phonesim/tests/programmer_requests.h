#pragma once
// Requests to the flash programmer as the host builds them.
#include <cstdint>

#include "host_port.h"

namespace phonesim_test {

// A command byte, a little-endian offset and a tail.
inline Bytes AtOffset(uint8_t command, uint32_t offset, const Bytes& tail = {}) {
    Bytes r;
    r.reserve(5 + tail.size());
    r.push_back(command);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}
// A stream write: 07, the offset, the data.
inline Bytes Write(uint32_t offset, const Bytes& data) { return AtOffset(0x07, offset, data); }

}  // namespace phonesim_test
