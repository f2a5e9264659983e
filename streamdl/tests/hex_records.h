#pragma once
// Intel HEX text for tests, record by record, with correct checksums unless a test spoils them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klibtest {

// ":" count, offset, type, data, checksum (upper-case digits), line feed.
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data);
std::string HexBaseRecord(uint8_t type, uint16_t value);  // type 02 or 04
std::string HexStartRecord(uint8_t type, uint32_t start);  // type 03 or 05
std::string HexEndRecord();

// data at linear address base: an 04 record, then 16-byte data records (a new 04 record at each
// 64 KiB boundary), a start record when given, the end record.
std::string LinearHexImage(uint32_t base, const std::vector<uint8_t>& data, std::optional<uint32_t> start = {});

}  // namespace klibtest
