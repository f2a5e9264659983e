/*
 * Builds Intel HEX text in memory. One function turns a type, offset and payload into a record
 * with its checksum; the base, start and end helpers give it their payloads, and the image builder
 * joins the results. Nothing is kept between calls.
 */
#include "hex_records.h"

#include <algorithm>
#include <cstdio>

namespace klibtest {

std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    // Two's complement of the byte sum, so a record's bytes, checksum included, add up to 0 modulo
    // 256. The end record 00 00 00 01 sums to 1 and gets FF; a sum of 0 gives 0x100, which the
    // cast cuts to 00.
    bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

std::string HexBaseRecord(uint8_t type, uint16_t value) {
    return HexRecord(type, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

std::string HexStartRecord(uint8_t type, uint32_t start) {
    return HexRecord(type, 0,
                     {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                      static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)});
}

std::string HexEndRecord() { return HexRecord(1, 0, {}); }

std::string LinearHexImage(uint32_t base, const std::vector<uint8_t>& data, std::optional<uint32_t> start) {
    std::string text;
    std::optional<uint16_t> upper;
    for (size_t i = 0; i < data.size();) {
        const uint32_t address = base + static_cast<uint32_t>(i);
        // An empty optional equals no value, so the first data byte brings an 04 record even when
        // the upper half is 0.
        if (upper != address >> 16) {
            upper = static_cast<uint16_t>(address >> 16);
            text += HexBaseRecord(4, *upper);
        }
        // A record never crosses a 64 KiB boundary.
        const size_t room = 0x10000 - (address & 0xFFFF);
        // At address 0x1FFF8 room is 8, so that record is short and the next one starts at offset
        // 0.
        const size_t count = std::min<size_t>({16, data.size() - i, room});
        text += HexRecord(0, static_cast<uint16_t>(address), std::vector<uint8_t>(data.begin() + i, data.begin() + i + count));
        i += count;
    }
    if (start) text += HexStartRecord(5, *start);
    return text + HexEndRecord();
}

}  // namespace klibtest
