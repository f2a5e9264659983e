#pragma once
// Hex text of packets for the log: "XX " per byte, upper case, cut before 11900 characters.
// A range of bytes can be masked ("** ") so secrets never reach a log in clear.
#include <cstddef>
#include <cstdint>
#include <string>

namespace diaglink {

constexpr size_t kMaxHexDumpChars = 11900;

struct HexMask {
    size_t from = 0;
    size_t count = 0;
    bool covers(size_t i) const { return i >= from && i - from < count; }
};

std::string HexDump(const uint8_t* bytes, size_t length, HexMask mask = {});

// The bytes of a diagnostic packet that must never be logged: the service programming code of
// command 0x41 (bytes 1..6), also where an error answer (0x13, 0x14, 0x15) repeats such a request
// (bytes 2..7). Empty for any other packet. The mask of a byte depends only on the bytes before it.
HexMask SecretBytesOf(const uint8_t* packet, size_t length);

}  // namespace diaglink
