#pragma once
// Intel HEX text of a binary, as flash programmers are shipped: extended linear address records
// wherever the upper 16 address bits change, data records, a start linear address record and the
// end-of-file record, each line ending in CR LF.
#include <cstdint>
#include <string>
#include <vector>

namespace demopkg {

// bytes placed at base, started at start. Records carry at most 32 data bytes and never cross a
// 64 KiB boundary. Throws std::invalid_argument when the bytes reach past the 32-bit address
// space (the records would wrap them to address 0).
std::string IntelHexText(const std::vector<uint8_t>& bytes, uint32_t base, uint32_t start);

}  // namespace demopkg
