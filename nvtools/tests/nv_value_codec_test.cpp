/*
 * Checks how CNVItem turns typed fields inside its bytes into text and back. A table of cases
 * drives one test that either writes text and compares the whole item, or lays bytes in, and then
 * reads the field back. Two further tests cover fields that don't fit and items without data,
 * where a write must change nothing and a read must give empty text. The three tests run for both
 * TextFieldEncoding values with the same expectations, so the results for these inputs must not
 * depend on the encoding.
 */
#include "nvtools/nv_item.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

using nvtools::CNVItem;
using nvtools::TextFieldEncoding;
using Bytes = std::vector<uint8_t>;

constexpr int kItemSize = 24;
constexpr uint8_t kFiller = 0xAA;  // stands out from the zero fill of text fields

CNVItem filledItem() {
    const Bytes filler(kItemSize, kFiller);
    return CNVItem(filler.data(), kItemSize, 1);
}

// Needs an item that holds data. The test for items without data therefore looks at GetData and
// GetSize directly.
Bytes dataOf(const CNVItem& item) { return Bytes(item.GetData(), item.GetData() + item.GetSize()); }

// The filler with bytes laid over it at offset.
Bytes filledWith(int offset, const Bytes& bytes) {
    // The caller keeps offset plus the byte count within kItemSize, as the copy has no check of
    // its own.
    Bytes data(kItemSize, kFiller);
    std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    return data;
}

struct FieldCase {
    const char* what;
    int offset;
    int length;
    int type;
    std::optional<std::string> text;  // written when given; otherwise bytes are laid in first
    Bytes bytes;                      // the field's bytes after the write, or the bytes laid in
    std::string read;                 // what reading the field gives
};

// Numeric fields take their width from the type and ignore length, as the row with length 99
// shows. They are little-endian and cut to width: 65537 is 0x10001, stored as 01 00, and 300 is
// 0x12C, stored as 2C and read as 44. Text fields use length in bytes: an 8-byte UTF-16 field has
// four units, so ABC plus a surrogate pair, five units, loses the whole pair and keeps a zero
// unit.
const FieldCase kFieldCases[] = {
    {"u16 cut to its width", 0, 0, 2, "65537", {0x01, 0x00}, "1"},
    {"i16 negative", 2, 0, 4, "-2", {0xFE, 0xFF}, "-2"},
    {"u16 reads the same bytes unsigned", 2, 0, 2, std::nullopt, {0xFE, 0xFF}, "65534"},
    {"i32 all ones", 0, 0, 5, std::nullopt, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
    {"i32 at the very end", 20, 99, 6, "-2147483648", {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
    {"i32 decimal stops at a non-digit", 1, 0, 5, " +42abc", {0x2A, 0x00, 0x00, 0x00}, "42"},
    {"u8 cut to its width", 3, 0, 1, "300", {0x2C}, "44"},
    {"u8 read unsigned", 3, 0, 3, "-1", {0xFF}, "255"},
    {"no digits give 0", 0, 0, 2, "abc", {0x00, 0x00}, "0"},
    {"flag 2 is 0", 0, 0, 336, "2", {0x00}, "0"},
    {"flag 1 is 1", 0, 0, 336, "1", {0x01}, "1"},
    {"flag byte reads as its value", 0, 0, 336, std::nullopt, {0xC8}, "200"},
    {"chars zero-marked", 4, 8, 256, "ABC", {0x41, 0x42, 0x43, 0, 0, 0, 0, 0}, "ABC"},
    {"chars FF-marked", 4, 8, 257, "ABC", {0x41, 0x42, 0x43, 0, 0, 0, 0, 0xFF}, "ABC"},
    {"chars without a zero read length-1 bytes", 0, 8, 256, std::nullopt, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
     "ABCDEFG"},
    {"chars too long keep the mark", 0, 4, 256, "ABCDEF", {0x41, 0x42, 0x43, 0x00}, "ABC"},
    {"chars too long keep the FF mark", 0, 4, 257, "ABCDEF", {0x41, 0x42, 0x43, 0xFF}, "ABC"},
    {"chars field of one byte is the mark only", 0, 1, 257, "A", {0xFF}, ""},
    {"utf16 ASCII", 0, 8, 80, "AB", {0x41, 0, 0x42, 0, 0, 0, 0, 0}, "AB"},
    {"utf16 beyond Latin-1", 0, 16, 80, "\xE2\x82\xAC", {0xAC, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "\xE2\x82\xAC"},
    {"utf16 surrogate pair", 2, 6, 80, "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
    {"utf16 20 characters cut after 8", 0, 16, 80, "ABCDEFGHIJKLMNOPQRST",
     {'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0, 'F', 0, 'G', 0, 'H', 0}, "ABCDEFGH"},
    {"utf16 cut never parts a pair", 0, 8, 80, "ABC\xF0\x9F\x98\x80", {0x41, 0, 0x42, 0, 0x43, 0, 0, 0}, "ABC"},
    {"utf16 odd length ends in a zero byte", 0, 5, 80, "ABC", {0x41, 0, 0x42, 0, 0}, "AB"},
    {"utf16 ill-formed input", 0, 4, 80, "\xC3", {0xFD, 0xFF, 0, 0}, "\xEF\xBF\xBD"},
    {"utf16 lone surrogate read", 0, 4, 80, std::nullopt, {0x00, 0xD8, 0x41, 0x00}, "\xEF\xBF\xBD" "A"},
    {"utf8 ASCII as chars", 4, 8, 81, "ABC", {0x41, 0x42, 0x43, 0, 0, 0, 0, 0}, "ABC"},
    {"utf8 filling the field", 0, 4, 81, "ABCD", {0x41, 0x42, 0x43, 0x44}, "ABCD"},
    {"utf8 cut back to a whole character", 0, 4, 81, "AB\xE2\x82\xAC", {0x41, 0x42, 0, 0}, "AB"},
    {"utf8 whole character fits", 0, 5, 81, "AB\xE2\x82\xAC", {0x41, 0x42, 0xE2, 0x82, 0xAC}, "AB\xE2\x82\xAC"},
    {"utf8 ill-formed input", 0, 8, 81, "A\xFF" "B", {0x41, 0xEF, 0xBF, 0xBD, 0x42, 0, 0, 0}, "A\xEF\xBF\xBD" "B"},
    {"utf8 read gives raw bytes", 0, 4, 81, std::nullopt, {0x41, 0xFF, 0x00, 0x42}, "A\xFF"},
    {"unknown type", 0, 8, 99, "123", {}, ""},
};

class NvValueCodec : public ::testing::TestWithParam<TextFieldEncoding> {};

TEST_P(NvValueCodec, FieldsWriteAndReadByType) {
    for (const auto& c : kFieldCases) {
        SCOPED_TRACE(c.what);
        CNVItem item = filledItem();
        if (c.text) {
            item.SetFieldFromText(c.offset, c.length, c.type, *c.text, GetParam());
            // Comparing all 24 bytes, filler included, also catches a write that strays outside
            // the field.
            EXPECT_EQ(dataOf(item), filledWith(c.offset, c.bytes));
        } else {
            const Bytes laid = filledWith(c.offset, c.bytes);
            item.SetData(laid.data(), kItemSize);
        }
        EXPECT_EQ(item.GetFieldAsText(c.offset, c.length, c.type, GetParam()), c.read);
    }
}

TEST_P(NvValueCodec, FieldsOutsideTheDataAreIgnored) {
    // Each field breaks a bound of the 24-byte item or has no usable length. Type 2 at offset 23
    // would need bytes 23 and 24, and 8 bytes at offset 17 end one past the data. The INT_MAX rows
    // would overflow an int if offset and length were simply added, so the range check has to
    // avoid that sum.
    const struct {
        int offset, length, type;
    } fields[] = {
        {-1, 0, 1},  {-1, 8, 256},       {0, 0, 256},       {0, 0, 80},          {0, 0, 81},
        {0, -5, 257}, {23, 0, 2},        {21, 0, 5},        {20, 5, 256},        {17, 8, 80},
        {24, 0, 336}, {INT_MAX, 0, 6},   {8, INT_MAX, 80},  {INT_MAX, INT_MAX, 81}, {INT_MIN, 4, 257},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::Message() << "offset " << f.offset << " length " << f.length << " type " << f.type);
        CNVItem item = filledItem();
        item.SetFieldFromText(f.offset, f.length, f.type, "12345678", GetParam());
        // A field that fits in part is refused whole, not clipped: even the bytes inside the item
        // keep their filler.
        EXPECT_EQ(dataOf(item), Bytes(kItemSize, kFiller));
        EXPECT_EQ(item.GetFieldAsText(f.offset, f.length, f.type, GetParam()), "");
    }
}

TEST_P(NvValueCodec, ItemWithoutDataStaysWithout) {
    // These are the types the case table uses apart from the unknown one. Writing must not create
    // a buffer, so the size stays -1 instead of growing to fit the field.
    for (const int type : {1, 2, 3, 4, 5, 6, 80, 81, 256, 257, 336}) {
        CNVItem item;
        item.SetFieldFromText(0, 8, type, "1", GetParam());
        EXPECT_EQ(item.GetData(), nullptr) << type;
        EXPECT_EQ(item.GetSize(), -1) << type;
        EXPECT_EQ(item.GetFieldAsText(0, 8, type, GetParam()), "") << type;
    }
}

// The last argument names each run, so a failure shows Ansi or Utf8 in the test name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(BothBuilds, NvValueCodec,
                         ::testing::Values(TextFieldEncoding::Ansi, TextFieldEncoding::Utf8),
                         [](const auto& info) { return info.param == TextFieldEncoding::Ansi ? "Ansi" : "Utf8"; });

}  // namespace
