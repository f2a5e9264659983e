/*
 * Converts between bytes and hexadecimal text. The decoders take any character and report no
 * error, while HexDigit and IsHexText are strict and can check the text first. The pointer
 * overloads treat null as empty text and pass on to the string_view ones.
 */
#include "platform/hex_text.h"

#include <utility>

namespace platform {

namespace {
// '0'..'9' give 0..9; any other character gives its code with bit 5 cleared, minus 55.
inline unsigned digit(char c) {
    const auto u = static_cast<unsigned char>(c);
    // 'a' and 'A' both become 65, and 65 - 55 = 10. A space becomes 0, and subtracting 55 wraps
    // around as unsigned.
    return (u >= '0' && u <= '9') ? u - '0' : ((u & ~0x20u) - 55u);
}

std::string_view upToNul(const char* text) { return text ? std::string_view(text) : std::string_view(); }
}  // namespace

// Keeps the low 16 bits: "12345" gives 0x2345.
uint16_t HexToU16(const char* text) { return static_cast<uint16_t>(HexToU32(upToNul(text))); }

uint32_t HexToU32(const char* text) { return HexToU32(upToNul(text)); }

uint32_t HexToU32(std::string_view digits) {
    uint32_t v = 0;
    // Past eight digits the oldest fall off the top: "123456789" gives 0x23456789.
    for (char c : digits) v = (v << 4) + digit(c);
    return v;
}

uint16_t HexToBytes(const char* text, uint8_t* out, size_t outSize) { return HexToBytes(upToNul(text), out, outSize); }

uint16_t HexToBytes(std::string_view digits, uint8_t* out, size_t outSize) {
    uint16_t n = 0;
    // A last digit without a partner is ignored, so "ABC" gives the single byte 0xAB. The 0xFFFF
    // bound keeps n from wrapping.
    for (size_t i = 0; i + 1 < digits.size() && n < outSize && n < 0xFFFF; i += 2)
        out[n++] = static_cast<uint8_t>((digit(digits[i]) << 4) + digit(digits[i + 1]));
    return n;
}

std::string BytesToHex(const uint8_t* data, size_t size, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string BytesToSwappedHex(const uint8_t* data, size_t size) {
    std::string out = BytesToHex(data, size, true);
    // Bytes 0x12 0x34 give "1234", then "2143".
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsHexText(std::string_view text) {
    for (char c : text)
        if (HexDigit(c) < 0) return false;
    return true;
}

}  // namespace platform
