/*
 * Turns a colour word into a plain 24-bit colour or none, choosing by its top byte.
 */
#include "quiltor/color_word.h"

namespace quiltor {

std::optional<uint32_t> ResolveColor(uint32_t word, const std::function<uint32_t(int index)>& sysColor) {
    switch (word >> 24) {
        case kNoColor >> 24: return std::nullopt;
        case kSystemColorFlag >> 24:
            // Without a lookup, a system colour resolves to no colour.
            if (!sysColor) return std::nullopt;
            return sysColor(static_cast<int>(word & 0xFFFFFFu)) & 0xFFFFFFu;
        default: return word & 0xFFFFFFu;
    }
}

}  // namespace quiltor
