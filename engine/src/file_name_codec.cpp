// CFileNameCodec: UTF-16 phone names <-> the escaped PC-side form.
#include "engine/file_name_codec.h"

#include <algorithm>

#include "platform/utf_text.h"

namespace engine {

namespace {

// digits_ holds 41 symbols, and three of them give 41^3 = 68921 values, enough for every 16-bit
// unit. Changing the alphabet's length must change this base too.
constexpr size_t kBase = 41;
// A group's count is written as one decimal digit, so a group ends at nine units.
constexpr size_t kMaxGroup = 9;

}  // namespace

CFileNameCodec::CFileNameCodec()
    : digits_("abcdefghijklmnopqrstuvwxyz0123456789_,;+-"),
      safe_("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ .+-") {}

CFileNameCodec::~CFileNameCodec() = default;

// '~' is not in safe_, which lets it mark an escape without ambiguity.
bool CFileNameCodec::IsSafeChar(char c) const { return c != '\0' && safe_.find(c) != std::string::npos; }

bool CFileNameCodec::IsSafeText(std::string_view text) const {
    return std::all_of(text.begin(), text.end(), [this](char c) { return IsSafeChar(c); });
}

bool CFileNameCodec::IsSafeWideText(std::u16string_view text) const {
    return std::all_of(text.begin(), text.end(), [this](char16_t c) { return c < 0x80 && IsSafeChar(static_cast<char>(c)); });
}

// Most significant symbol first: U+00E9 is 233 = 0*1681 + 5*41 + 28, which gives "af2".
std::string CFileNameCodec::EncodeChar(char16_t v) const {
    const size_t value = v;
    return {digits_[value / (kBase * kBase)], digits_[(value / kBase) % kBase], digits_[value % kBase]};
}

std::optional<char16_t> CFileNameCodec::DecodeChar(std::string_view symbols) const {
    if (symbols.size() < 3) return std::nullopt;
    size_t value = 0;
    for (size_t k = 0; k < 3; ++k) {
        const size_t index = digits_.find(symbols[k]);
        // A symbol outside digits_ counts as 0 and does not fail the decoding.
        value = value * kBase + (index == std::string::npos ? 0 : index);
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<char16_t>(value);
}

// Safe characters are copied, and each run of other units becomes '~', a count and three symbols
// per unit: "a", U+00E9, "b" gives "a~1af2b". A run of ten is split into a group of nine and a
// group of one.
std::string CFileNameCodec::Escape(std::u16string_view name) const {
    std::string out;
    size_t countAt = 0;
    size_t inGroup = 0;  // 0: no group open
    for (char16_t v : name) {
        if (v < 0x80 && IsSafeChar(static_cast<char>(v))) {
            out.push_back(static_cast<char>(v));
            inGroup = 0;
            continue;
        }
        if (inGroup == 0 || inGroup == kMaxGroup) {
            out.push_back('~');
            countAt = out.size();
            out.push_back('1');
            inGroup = 0;
        }
        out += EncodeChar(v);
        ++inGroup;
        // The count is rewritten after each unit, because the length of the run is not known when
        // the group opens.
        out[countAt] = static_cast<char>('0' + inGroup);
    }
    return out;
}

std::u16string CFileNameCodec::Unescape(std::string_view text) const {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (IsSafeChar(c)) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        if (c == '~' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const size_t n = static_cast<size_t>(text[i + 1] - '0');
            const size_t start = i + 2;
            // The test above ensures start <= size, so this subtraction cannot wrap. A cut-off
            // group discards the whole name, and the caller sees the same empty result as for an
            // empty text.
            if (text.size() - start < 3 * n) return {};
            for (size_t k = 0; k < n; ++k) {
                const std::optional<char16_t> v = DecodeChar(text.substr(start + 3 * k, 3));
                if (!v) return {};
                out.push_back(*v);
            }
            i = start + 3 * n;
            continue;
        }
        ++i;  // never produced by Escape: skipped
    }
    return out;
}

std::string CFileNameCodec::ParseAttributes(std::string_view text) const {
    std::string attrs;
    // An escape group has a digit after its '~', so a leading "~1" is not taken for an attribute.
    for (size_t at : {size_t{0}, size_t{2}}) {
        if (text.size() < at + 2 || text[at] != '~') continue;
        if (text[at + 1] == 'r' || text[at + 1] == 'h') attrs.push_back(text[at + 1]);
    }
    return attrs;
}

std::u16string CFileNameCodec::ToWide(std::string_view text, std::string& attrs) const {
    attrs = ParseAttributes(text);
    size_t skip = 0;
    if (attrs == "r" || attrs == "h") {
        skip = 2;
    } else if (attrs == "rh" || attrs == "hr") {
        skip = 4;
    } else if (!attrs.empty()) {
        // Repeated letters such as "~r~r" give an empty name, while attrs keeps what was parsed.
        return {};
    }
    return Unescape(text.substr(skip));
}

std::string CFileNameCodec::FromWide(std::u16string_view name, std::string_view attrs) const {
    std::string prefix;
    if (attrs == "r") {
        prefix = "~r";
    } else if (attrs == "h") {
        prefix = "~h";
    } else if (attrs == "rh" || attrs == "hr") {
        prefix = "~r~h";
    }
    return prefix + Escape(name);
}

// Goes from the escaped form to UTF-8 and fills attrs; DecodeUTF8 is the reverse.
std::string CFileNameCodec::EncodeUTF8(std::string_view text, std::string& attrs) const {
    return platform::Utf16ToUtf8(ToWide(text, attrs));
}

std::string CFileNameCodec::DecodeUTF8(std::string_view utf8, std::string_view attrs) const {
    return FromWide(platform::Utf8ToUtf16(utf8), attrs);
}

}  // namespace engine
