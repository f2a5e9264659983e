// Any bytes as the flash programmer's Intel HEX text, read with no terminator behind them (the
// copy is exactly as long as the text, so a read past it is caught). A text that loads leaves
// both segments inside the image's buffer: each reads back whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "streamdl/hex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
    CHexImage image(64);
    if (image.LoadIntelHex(size > 0 ? text.get() : nullptr, static_cast<uint32_t>(size)) != 1) return 0;
    for (int segment : {0, 1}) {
        const uint32_t length = image.GetSegmentLength(segment);
        if (length == 0) continue;
        std::vector<uint8_t> bytes(length);
        if (!image.ReadAt(image.GetSegmentBase(segment), bytes.data(), length, segment)) std::abort();
    }
    return 0;
}
