// CNVItem's field codec: one field of an item's packed value written from text or read as text.
#include "nvtools/nv_item.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/utf_text.h"

namespace nvtools {

namespace {

enum FieldType : int {
    kU8 = 1,
    kU16 = 2,
    kU8Also = 3,
    kI16 = 4,
    kI32 = 5,
    kI32Also = 6,
    kUtf16Text = 80,
    kUtf8Text = 81,
    kChars = 256,
    kCharsMarked = 257,
    kFlag = 336,
};

// Bytes the field takes, or 0 for a type the codec does not know.
int64_t fieldWidth(int type, int length) {
    switch (type) {
    case kU8: case kU8Also: case kFlag: return 1;
    case kU16: case kI16: return 2;
    case kI32: case kI32Also: return 4;
    case kUtf16Text: case kUtf8Text: case kChars: case kCharsMarked: return length;
    default: return 0;
    }
}

struct FieldPlace {
    size_t offset;
    size_t width;
};

// Where the field lies in the data, or nothing when it is not wholly inside it. Callers' offsets
// and lengths come from scripts, so the sum is taken in 64 bits.
std::optional<FieldPlace> placeField(const uint8_t* data, int32_t size, int offset, int length, int type) {
    const int64_t width = fieldWidth(type, length);
    if (data == nullptr || offset < 0 || width < 1 || int64_t{offset} + width > int64_t{size}) return std::nullopt;
    return FieldPlace{static_cast<size_t>(offset), static_cast<size_t>(width)};
}

// The end-user build's ANSI code page is the program's narrow text, which is UTF-8 on this
// system, so both encodings convert alike.
std::u16string wideFromNarrow(std::string_view text, TextFieldEncoding /*encoding*/) {
    return platform::Utf8ToUtf16(text);
}

std::string narrowFromWide(std::u16string_view units, TextFieldEncoding /*encoding*/) {
    return platform::Utf16ToUtf8(units);
}

void writeLittleEndian(uint8_t* at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t readLittleEndian(const uint8_t* at, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | at[i - 1];
    return value;
}

std::string bytesUpToZero(const uint8_t* at, size_t maxBytes) {
    const uint8_t* end = std::find(at, at + maxBytes, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at));
}

}  // namespace

void CNVItem::SetFieldFromText(int offset, int length, int type, std::string_view text, TextFieldEncoding encoding) {
    const auto place = placeField(data_.get(), size_, offset, length, type);
    if (!place) return;
    uint8_t* field = data_.get() + place->offset;
    const size_t width = place->width;
    switch (type) {
    case kU8: case kU8Also: case kU16: case kI16: case kI32: case kI32Also:
        writeLittleEndian(field, static_cast<uint32_t>(ParseDecimal(text)), width);
        break;
    case kFlag:
        field[0] = ParseDecimal(text) == 1 ? 1 : 0;
        break;
    case kUtf16Text: {
        const std::u16string units = wideFromNarrow(text, encoding);
        const size_t count = platform::Utf16PrefixLength(units, width / 2);
        std::fill(field, field + width, uint8_t{0});
        for (size_t i = 0; i < count; ++i) writeLittleEndian(field + 2 * i, units[i], 2);
        break;
    }
    case kUtf8Text: {
        // Through UTF-16, so ill-formed input reaches the phone as U+FFFD.
        const std::string utf8 = platform::Utf16ToUtf8(wideFromNarrow(text, encoding));
        const size_t count = platform::Utf8PrefixLength(utf8, width);
        std::fill(field, field + width, uint8_t{0});
        std::memcpy(field, utf8.data(), count);
        break;
    }
    case kChars: case kCharsMarked: {
        // The last byte is the field's end mark, never text.
        const size_t count = std::min(text.size(), width - 1);
        std::fill(field, field + width, uint8_t{0});
        std::memcpy(field, text.data(), count);
        field[width - 1] = type == kCharsMarked ? 0xFF : 0x00;
        break;
    }
    default:
        break;
    }
}

std::string CNVItem::GetFieldAsText(int offset, int length, int type, TextFieldEncoding encoding) const {
    const auto place = placeField(data_.get(), size_, offset, length, type);
    if (!place) return {};
    const uint8_t* field = data_.get() + place->offset;
    const size_t width = place->width;
    switch (type) {
    case kU8: case kU8Also: case kFlag: case kU16:
        return std::to_string(readLittleEndian(field, width));
    case kI16:
        return std::to_string(static_cast<int16_t>(readLittleEndian(field, width)));
    case kI32: case kI32Also:
        return std::to_string(static_cast<int32_t>(readLittleEndian(field, width)));
    case kUtf16Text: {
        std::u16string units;
        for (size_t i = 0; i < width / 2; ++i) {
            const auto unit = static_cast<char16_t>(readLittleEndian(field + 2 * i, 2));
            if (unit == 0) break;
            units.push_back(unit);
        }
        return narrowFromWide(units, encoding);
    }
    case kUtf8Text:
        return bytesUpToZero(field, width);
    case kChars: case kCharsMarked:
        return bytesUpToZero(field, width - 1);
    default:
        return {};
    }
}

}  // namespace nvtools
