/*
 * Turns a block of bytes into Intel HEX text: data records of up to 32 bytes, with an address
 * record whenever the upper 16 address bits change, then the start address and the end record.
 * Empty input yields just those last two.
 */
#include "intel_hex.h"

#include <algorithm>
#include <stdexcept>

namespace demopkg {
namespace {

constexpr uint32_t kRecordBytes = 32;
constexpr uint8_t kData = 0x00, kEndOfFile = 0x01, kExtendedLinearAddress = 0x04, kStartLinearAddress = 0x05;

// One record: ':', count, offset, type, data, and the checksum that makes all its bytes sum to 0.
void AppendRecord(std::string& out, uint8_t type, uint16_t offset, const uint8_t* data, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t sum = 0;
    const auto put = [&](uint8_t byte) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
        sum = static_cast<uint8_t>(sum + byte);
    };
    out += ':';
    put(static_cast<uint8_t>(count));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset & 0xFF));
    put(type);
    for (size_t i = 0; i < count; ++i) put(data[i]);
    // The cast turns 0x100 into 0 when sum is 0; the end record sums to 1 and gets FF.
    put(static_cast<uint8_t>(0x100 - sum));
    out += "\r\n";
}

// Writes value high byte first; bytes must not exceed 4, the size of data.
void AppendWordRecord(std::string& out, uint8_t type, uint32_t value, size_t bytes) {
    uint8_t data[4];
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    AppendRecord(out, type, 0, data, bytes);
}

}  // namespace

std::string IntelHexText(const std::vector<uint8_t>& bytes, uint32_t base, uint32_t start) {
    // Ending exactly at 4 GiB is allowed; the 64-bit sum cannot wrap.
    if (uint64_t{base} + bytes.size() > (uint64_t{1} << 32))
        throw std::invalid_argument("Intel HEX: the bytes reach past the 32-bit address space");
    std::string out;
    // A full record takes 64 digits plus 13 other characters.
    out.reserve(bytes.size() * 2 + bytes.size() / kRecordBytes * 13 + 64);
    uint64_t upper = ~uint64_t{0};  // no address record written yet
    for (size_t at = 0; at < bytes.size();) {
        const uint64_t address = uint64_t{base} + at;
        if ((address >> 16) != upper) {
            upper = address >> 16;
            AppendWordRecord(out, kExtendedLinearAddress, static_cast<uint32_t>(upper & 0xFFFF), 2);
        }
        // A record's offset has 16 bits, so none may cross a 64 KiB boundary: at 0x0020FFF0 count
        // is 16, and the next pass writes upper 0x0021.
        const uint64_t toBoundary = 0x10000 - (address & 0xFFFF);
        const size_t count = static_cast<size_t>(std::min<uint64_t>({kRecordBytes, bytes.size() - at, toBoundary}));
        AppendRecord(out, kData, static_cast<uint16_t>(address & 0xFFFF), bytes.data() + at, count);
        at += count;
    }
    AppendWordRecord(out, kStartLinearAddress, start, 4);
    AppendRecord(out, kEndOfFile, 0, nullptr, 0);
    return out;
}

}  // namespace demopkg
