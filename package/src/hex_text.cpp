/*
 * Turns hex text into numbers and bytes, either unchecked through digit(), where a wrong character
 * yields a wrong value, or checked through HexDigit().
 */
#include "hex_text.h"

namespace uce {

namespace {
// '0'..'9' give 0..9; any other character gives its code with bit 5 cleared, minus 55.
inline unsigned digit(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') ? u - '0' : ((u & ~0x20u) - 55u);
}
}  // namespace

uint16_t HexToU16(const char* text) { return static_cast<uint16_t>(HexToU32(text)); }

uint32_t HexToU32(const char* text) {
    uint32_t v = 0;
    for (; text && *text; ++text) v = (v << 4) + digit(*text);
    return v;
}

// The cap at 0xFFFF keeps the 16-bit count from wrapping to 0. "1aF" gives the single byte 1A.
uint16_t HexToBytes(const char* text, uint8_t* out, size_t outSize) {
    uint16_t n = 0;
    while (text && text[0] && text[1] && n < outSize && n < 0xFFFF) {
        out[n++] = static_cast<uint8_t>((digit(text[0]) << 4) + digit(text[1]));
        text += 2;
    }
    return n;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace uce
