#pragma once
// Hex-text helpers shared by the package key text and the flash programmer's Intel HEX records.
// The converters read without validation (any character gives a value); a reader of untrusted
// text checks its fields first with IsHexText or HexDigit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Hex digits up to the NUL (or every character of the view); overflow wraps.
uint16_t HexToU16(const char* text);
uint32_t HexToU32(const char* text);
uint32_t HexToU32(std::string_view digits);
// Pairs of hex digits up to the NUL (or of the view) into out (at most outSize bytes); a lone
// last digit is dropped. Returns the number of bytes written.
uint16_t HexToBytes(const char* text, uint8_t* out, size_t outSize);
uint16_t HexToBytes(std::string_view digits, uint8_t* out, size_t outSize);

// Two hex digits a byte, lower case unless upperCase.
std::string BytesToHex(const uint8_t* data, size_t size, bool upperCase = false);
// Two upper-case hex digits a byte, low nibble first: digits the phone packs two a byte (its IMEI).
std::string BytesToSwappedHex(const uint8_t* data, size_t size);

// The value of one hex digit of either case, or -1.
int HexDigit(char c);
// True when every character of text is a hex digit of either case.
bool IsHexText(std::string_view text);

}  // namespace platform
