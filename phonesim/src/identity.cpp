#include "identity.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace phonesim {
namespace {

constexpr size_t kNvSize = 128;
constexpr char kVersionMarker[] = "O'zapft is!";

}  // namespace

Bytes ImeiItem(const std::string& digits15, uint8_t typeNibble) {
    if (digits15.size() != 15 || !std::all_of(digits15.begin(), digits15.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("an IMEI is 15 decimal digits");
    if (typeNibble > 0xF) throw std::invalid_argument("the IMEI type is one nibble");
    Bytes item(kNvSize, 0);
    item[0] = 8;
    // Sixteen nibbles from byte 1 on, the low one of each byte first: the type, then the digits.
    for (size_t n = 0; n < 16; ++n) {
        const uint8_t nibble = n == 0 ? typeNibble : static_cast<uint8_t>(digits15[n - 1] - '0');
        item[1 + n / 2] |= static_cast<uint8_t>(n % 2 ? nibble << 4 : nibble);
    }
    return item;
}

std::string ImeiText(const Bytes& item) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 1; i <= 8; ++i) {
        const uint8_t b = i < item.size() ? item[i] : 0;  // the phone answers a short item padded with zeros
        text.push_back(digits[b & 15]);
        text.push_back(digits[b >> 4]);
    }
    return text;
}

Bytes CustomisationItem(const std::string& text) {
    if (text.size() >= kNvSize) throw std::invalid_argument("a customisation text has at most 127 bytes");
    Bytes item(kNvSize, 0);
    std::copy(text.begin(), text.end(), item.begin());
    return item;
}

std::string CustomisationText(const Bytes& item) {
    return std::string(item.begin(), std::find(item.begin(), item.end(), uint8_t{0}));
}

// The marker holds no FF, and runs never touch, so it cannot straddle two runs.
std::optional<std::string> VersionRecordIn(const SparseRam& image) {
    static const Bytes pattern(kVersionMarker, kVersionMarker + std::strlen(kVersionMarker));
    const std::boyer_moore_horspool_searcher marker(pattern.begin(), pattern.end());
    for (const auto& [start, run] : image.runs()) {
        const auto at = std::search(run.begin(), run.end(), marker);
        if (at == run.end()) continue;
        const auto limit = run.end() - at > static_cast<std::ptrdiff_t>(kMaxVersionRecord) ? at + kMaxVersionRecord : run.end();
        return std::string(at, std::find(at, limit, uint8_t{0}));
    }
    return std::nullopt;
}

}  // namespace phonesim
