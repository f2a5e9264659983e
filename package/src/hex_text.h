#pragma once
// Hex-text helpers. Those for the flash programmer's Intel HEX records read without validation,
// as the record format's own checksum catches bad digits; HexDigit checks its digit.
#include <cstddef>
#include <cstdint>

namespace uce {

// Hex digits up to the NUL; overflow wraps.
uint16_t HexToU16(const char* text);
uint32_t HexToU32(const char* text);
// Pairs of hex digits up to the NUL into out (at most outSize bytes); a lone last digit is dropped.
uint16_t HexToBytes(const char* text, uint8_t* out, size_t outSize);

// The value of one hex digit of either case, or -1: for text that must be checked, such as the
// key text and the cipher values in the settings.
int HexDigit(char c);

}  // namespace uce
