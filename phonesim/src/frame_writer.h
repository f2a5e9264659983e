#pragma once
// Frames a packet for the wire, optionally with a spoiled check sequence (a fault on demand).
#include <cstdint>
#include <vector>

namespace phonesim {

// Empty when the packet does not fit in one frame.
std::vector<uint8_t> FrameBytes(const std::vector<uint8_t>& packet, bool leadingFlag, bool badCrc);

}  // namespace phonesim
