/*
 * Renders packet bytes as bounded hex text; the mask that SecretBytesOf works out tells HexDump
 * which bytes to write as stars.
 */
#include "hex_dump.h"

#include <algorithm>

namespace diaglink {

std::string HexDump(const uint8_t* bytes, size_t length, HexMask mask) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // At most (11900 - 1) / 3 = 3966 bytes, so 11898 characters; the rest is cut without a mark.
    const size_t shown = std::min(length, (kMaxHexDumpChars - 1) / 3);
    std::string out(shown * 3, ' ');
    for (size_t i = 0; i < shown; ++i) {
        if (mask.covers(i)) {
            out[3 * i] = out[3 * i + 1] = '*';
        } else {
            out[3 * i] = kDigits[bytes[i] >> 4];
            out[3 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
    }
    return out;
}

HexMask SecretBytesOf(const uint8_t* packet, size_t length) {
    constexpr uint8_t kServiceProgrammingCode = 0x41;
    if (length == 0) return {};
    if (packet[0] == kServiceProgrammingCode) return {1, 6};
    // Bad command, bad parameters and bad length answers repeat the refused request after their
    // own first byte.
    const bool errorAnswer = packet[0] == 0x13 || packet[0] == 0x14 || packet[0] == 0x15;
    // Two bytes are enough, as a mask may reach past a short packet: HexDump asks it only about
    // bytes it shows.
    if (errorAnswer && length >= 2 && packet[1] == kServiceProgrammingCode) return {2, 6};
    return {};
}

}  // namespace diaglink
