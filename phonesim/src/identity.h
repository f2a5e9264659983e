#pragma once
// The phone's identity as it keeps it in NV: the IMEI (item 550) and the customisation text
// (item 3497), and the version record of a software image, which becomes its model string.
#include <cstdint>
#include <optional>
#include <string>

#include "phonesim/phone.h"
#include "sparse_ram.h"

namespace phonesim {

constexpr uint16_t kImeiItem = 550;
constexpr uint16_t kCustomisationItem = 3497;

// Item 550: byte 0 = 8, then the type nibble and the 15 digits, two a byte, low nibble first.
// Throws std::invalid_argument unless digits15 is 15 decimal digits and the type fits a nibble.
Bytes ImeiItem(const std::string& digits15, uint8_t typeNibble);
// Bytes 1..8 of item 550 as the host reads them: two upper-case hex digits a byte, low nibble
// first (the type, then the 15 digits); bytes past a short item read 0, as the phone answers them.
std::string ImeiText(const Bytes& item);

// Item 3497: the text, zero-terminated, in the 128-byte item. Throws std::invalid_argument past 127 bytes.
Bytes CustomisationItem(const std::string& text);
// The text up to the first zero byte (or the item's end).
std::string CustomisationText(const Bytes& item);

// The version record in an image: from the first "O'zapft is!" up to the next zero byte, the end
// of the written bytes it lies in, or kMaxVersionRecord bytes (no answer carries more).
// nullopt when the marker is not there.
inline constexpr size_t kMaxVersionRecord = 4096;
std::optional<std::string> VersionRecordIn(const SparseRam& image);

}  // namespace phonesim
