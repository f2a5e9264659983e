/*
 * Converts text between UTF-8 and UTF-16 and finds where text can be cut without parting a
 * character. Both converters decode one code point at a time and write it in the other form.
 * Malformed input does not stop them: it becomes U+FFFD and decoding goes on behind it. The two
 * prefix functions only measure; the caller does the cutting.
 */
#include "platform/utf_text.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left are split in two halves of ten. U+1F600 leaves 0xF600, which gives
        // 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Six bits go in each following byte and the rest in the lead: U+20AC becomes E2 82 AC. Surrogates
// are not tested for here, so Utf16ToUtf8 replaces lone ones before it calls.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // The result never has more units than the input has bytes, so this one reservation is enough.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i++]);
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        // The lead byte fixes the sequence length and the range of its second byte; the narrow
        // ranges after E0, ED, F0 and F4 shut out overlong forms, surrogates and values past U+10FFFF.
        size_t more = 0;
        uint8_t low = 0x80, high = 0xBF;
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF cannot start a character; each one met here gives its
            // own replacement.
            out.push_back(static_cast<char16_t>(kReplacement));
            continue;
        }
        bool complete = true;
        for (; more > 0; --more) {
            // The end of the text reads as 0, which lies below low, so a cut-off sequence fails in
            // the same way as a wrong byte.
            const uint8_t next = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
            // i has not moved yet, so the byte is decoded again: E2 82 41 gives U+FFFD and then
            // "A".
            if (next < low || next > high) {
                complete = false;  // the byte that broke the sequence starts the next one
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
            // Only the second byte has a narrowed range; the ones after it take the full 80 to BF.
            low = 0x80;
            high = 0xBF;
            ++i;
        }
        appendUtf16(out, complete ? cp : kReplacement);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    // One unit needs at most three bytes, and a surrogate pair needs four for its two units.
    out.reserve(units.size() * 3);
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (isHighSurrogate(cp) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // Undoes the split in appendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The ++i uses up the second unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

size_t Utf8PrefixLength(std::string_view text, size_t maxBytes) {
    if (maxBytes >= text.size()) return text.size();
    // The return above keeps text[n] in range. For 61 C3 A9 and a limit of 2, text[2] is a
    // following byte, so n drops to 1 and the whole two-byte character is left out.
    size_t n = maxBytes;
    // Back off to the lead byte of the character the cut would part.
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

size_t Utf16PrefixLength(std::u16string_view units, size_t maxUnits) {
    if (maxUnits >= units.size()) return units.size();
    size_t n = maxUnits;
    // One step back is enough, as a pair has two units. A high surrogate without its partner
    // stays, since there is no pair to part.
    if (n > 0 && isHighSurrogate(units[n - 1]) && isLowSurrogate(units[n])) --n;
    return n;
}

}  // namespace platform
