// CHexImage: one table of HEX texts with what each must load to (or that it must fail), and the
// range checks of the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "streamdl/hex_image.h"
#include "hex_records.h"

namespace klibtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Line counts from 0, so 1 is the data record in kBasic. The loop steps past one LF for each
// earlier line, and the digit just before the closing LF is changed. A '0' becomes '1' and
// anything else becomes '0', so the text always differs. The line must exist and end in a bare LF:
// after CRLF the changed character would be the CR.
std::string spoilLastChecksum(std::string text, size_t line) {
    size_t pos = 0;
    for (size_t i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
    const size_t end = text.find('\n', pos);
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    return text;
}

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can hold. Colons, digits and line ends pass through unchanged.
std::string toLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Expects bare LF input; text that already has CRLF would end up with two CRs per line.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Base 0x0002 shifted left by 16 gives 0x20000, so the three bytes land at 0x20000 to 0x20002.
// Several rows cut this text by character count: the end record with its LF takes the last 12
// characters, and its checksum with the LF the last 3.
const std::string kBasic = HexBaseRecord(4, 0x0002) + HexRecord(0, 0x0000, {1, 2, 3}) + HexEndRecord();

// The fields after ok have defaults, so a row that must fail can stop there; its other
// expectations are not looked at.
struct Row {
    const char* name;
    std::string text;
    bool ok;
    // base0 is the address the base record sets, not that of the first data byte, and length0
    // counts the gap between them. Base 0x20000 with one byte at offset 0x10 gives length 0x11.
    uint32_t base0 = 0, length0 = 0;
    uint32_t start = 0;
    uint32_t length1 = 0;
    std::map<uint32_t, uint8_t> bytes0 = {};  // address -> byte, segment 0
    std::map<uint32_t, uint8_t> bytes1 = {};  // segment 1
    size_t cut = 0;                           // bytes left off the end of the text's length
};

// Where several base records are followed by data, the lowest sets segment 0's base: data at
// 0x21000 and 0x20000 gives base 0x20000 and length 0x1001, with zeros between the two bytes.
std::vector<Row> rows() {
    return {
        {"extended linear base", kBasic, true, 0x20000, 3, 0, 0, {{0x20000, 1}, {0x20002, 3}}},
        {"extended segment base", HexBaseRecord(2, 0x2000) + HexRecord(0, 0x0010, {7}) + HexEndRecord(), true, 0x20000,
         0x11, 0, 0, {{0x20010, 7}, {0x2000F, 0}}},
        {"bad checksum", spoilLastChecksum(kBasic, 1), false},
        {"bad checksum on a base record", spoilLastChecksum(kBasic, 0), false},
        {"end record checksum is not checked", kBasic.substr(0, kBasic.size() - 3) + "00\n", true, 0x20000, 3},
        {"record type 06", HexBaseRecord(4, 2) + HexRecord(6, 0, {}) + HexRecord(0, 0, {1}) + HexEndRecord(), false},
        {"no end record", HexBaseRecord(4, 2) + HexRecord(0, 0, {1}), false},
        {"lower case digits", toLower(HexBaseRecord(4, 0x00AB) + HexRecord(0, 0xFF00, {0xCD, 0xEF}) + HexEndRecord()), true,
         0xAB0000, 0xFF02, 0, 0, {{0xABFF00, 0xCD}, {0xABFF01, 0xEF}}},
        {"CRLF line ends", crlf(kBasic), true, 0x20000, 3, 0, 0, {{0x20001, 2}}},
        {"data before the first base record is ignored",
         HexRecord(0, 0, {9, 9}) + HexBaseRecord(4, 1) + HexRecord(0, 0, {1, 2}) + HexEndRecord(), true, 0x10000, 2, 0, 0,
         {{0x10000, 1}, {0x10001, 2}}},
        {"gap of 0x100 below the first data record", HexBaseRecord(4, 3) + HexRecord(0, 0x0100, {5, 6}) + HexEndRecord(),
         true, 0x30000, 0x102, 0, 0, {{0x30000, 0}, {0x300FF, 0}, {0x30100, 5}, {0x30101, 6}}},
        {"lowest base followed by data is segment 0's",
         HexBaseRecord(2, 0x2100) + HexRecord(0, 0, {2}) + HexBaseRecord(2, 0x2000) + HexRecord(0, 0, {1}) + HexEndRecord(),
         true, 0x20000, 0x1001, 0, 0, {{0x20000, 1}, {0x20001, 0}, {0x21000, 2}}},
        {"a base record not followed by data proposes nothing",
         HexBaseRecord(4, 0) + HexStartRecord(5, 0x20004) + HexBaseRecord(4, 2) + HexRecord(0, 4, {8}) + HexEndRecord(),
         true, 0x20000, 5, 0x20004, 0, {{0x20004, 8}}},
        {"segment 1 from base 0x08000000",
         HexBaseRecord(4, 1) + HexRecord(0, 0, {1, 2, 3, 4}) + HexBaseRecord(4, 0x0800) + HexRecord(0, 0, {7, 8}) +
             HexRecord(0, 0x10, {9}) + HexEndRecord(),
         true, 0x10000, 4, 0, 0x11, {{0x10003, 4}}, {{0x08000000, 7}, {0x08000001, 8}, {0x08000002, 0}, {0x08000010, 9}}},
        {"segment 1 data below its base",
         HexBaseRecord(4, 1) + HexRecord(0, 0, {1, 2, 3, 4}) + HexBaseRecord(4, 0x0800) + HexRecord(0, 0, {7}) +
             HexBaseRecord(4, 0x07FF) + HexRecord(0, 0xFFFE, {9}) + HexEndRecord(),
         false},
        {"start address record 03", kBasic.substr(0, kBasic.size() - 12) + HexStartRecord(3, 0x12345678) + HexEndRecord(),
         true, 0x20000, 3, 0x12345678},
        {"start address record 05", LinearHexImage(0x40000, {1}, 0xCAFEBABE), true, 0x40000, 1, 0xCAFEBABE},
        {"data beyond the 64 KiB buffer", HexBaseRecord(4, 1) + HexRecord(0, 0, {1}) + HexRecord(0, 0xFFFF, {1, 2}) +
                                              HexEndRecord(),
         false},
        {"the last byte of the buffer", HexBaseRecord(4, 1) + HexRecord(0, 0xFFFF, {0x5A}) + HexEndRecord(), true, 0x10000,
         0x10000, 0, 0, {{0x1FFFF, 0x5A}}},
        {"a line shorter than its byte count", HexBaseRecord(4, 1) + ":0300000001020\n" + HexEndRecord(), false},
        {"a line shorter than a record", HexBaseRecord(4, 1) + ":0000\n" + HexEndRecord(), false},
        {"an empty line", HexBaseRecord(4, 1) + HexRecord(0, 0, {1}) + "\n" + HexEndRecord(), false},
        {"a line without its colon", HexBaseRecord(4, 1) + "0100000001FE\n" + HexEndRecord(), false},
        {"a non-hex digit in the data", HexBaseRecord(4, 1) + ":01000000G1FE\n" + HexEndRecord(), false},
        {"a non-hex digit in the byte count", HexBaseRecord(4, 1) + ":0G00000001FE\n" + HexEndRecord(), false},
        {"a zero byte inside a record", HexBaseRecord(4, 1) + std::string(":0100000001FE\n").replace(5, 1, 1, '\0') +
                                            HexEndRecord(),
         false},
        {"all data before any base record (empty segment 0)", HexRecord(0, 0, {1, 2}) + HexEndRecord(), false},
        {"only an end record", HexEndRecord(), false},
        {"an end record cut off by the length", kBasic, false, 0, 0, 0, 0, {}, {}, 3},
        {"records after the end record are not read", kBasic + "garbage", true, 0x20000, 3},
    };
}

// An ASSERT leaves the whole test, so a row with the wrong load result also hides the rows after
// it, while a failed EXPECT lets the loop go on.
TEST(HexImage, LoadTable) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The text without a terminating NUL: the load must stay inside its length.
        std::vector<char> text(row.text.begin(), row.text.end() - static_cast<std::ptrdiff_t>(row.cut));
        // A new image for each row keeps one row's bytes and start address out of the next.
        CHexImage image(64);
        ASSERT_EQ(image.LoadIntelHex(text.data(), static_cast<uint32_t>(text.size())), row.ok ? 1 : 0);
        if (!row.ok) continue;
        EXPECT_EQ(image.GetSegmentBase(0), row.base0);
        EXPECT_EQ(image.GetSegmentLength(0), row.length0);
        // The end is inclusive: base 0x20000 and length 3 give 0x20002.
        EXPECT_EQ(image.GetSegmentEnd(0), row.base0 + row.length0 - 1);
        EXPECT_EQ(image.GetStartAddress(), row.start);
        // Segment 1 reports its fixed base even in rows that put no data there.
        EXPECT_EQ(image.GetSegmentBase(1), CHexImage::kSegment1Base);
        EXPECT_EQ(image.GetSegmentLength(1), row.length1);
        for (int segment : {0, 1}) {
            for (const auto& [address, value] : segment == 0 ? row.bytes0 : row.bytes1) {
                // The 0xEE filler differs from the expected values, zeros included, so a read that
                // reports success without storing a byte is still caught.
                uint8_t b = 0xEE;
                EXPECT_TRUE(image.ReadAt(address, &b, 1, segment)) << std::hex << address;
                EXPECT_EQ(b, value) << std::hex << address;
            }
        }
    }
}

// Both texts use base 0x20000, but the second has data only at offset 0x10. The addresses that
// held 1, 2, 3 now fall in its gap and must read as zero, not as leftovers.
TEST(HexImage, AReloadStartsFromAnEmptyImage) {
    CHexImage image(64);
    ASSERT_EQ(image.LoadIntelHex(kBasic.data(), static_cast<uint32_t>(kBasic.size())), 1);
    const std::string other = HexBaseRecord(4, 2) + HexRecord(0, 0x10, {4}) + HexEndRecord();
    ASSERT_EQ(image.LoadIntelHex(other.data(), static_cast<uint32_t>(other.size())), 1);
    uint8_t b[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(image.ReadAt(0x20000, b, 3, 0));
    EXPECT_EQ(Bytes(b, b + 3), (Bytes{0, 0, 0}));
    // A null text is refused even when the length passed with it is not zero.
    EXPECT_EQ(image.LoadIntelHex(nullptr, 10), 0);
}

TEST(HexImage, ReadsAndWritesStayInsideTheBuffer) {
    CHexImage image(1);  // 1024 bytes
    const std::string text = HexBaseRecord(4, 0x0010) + HexRecord(0, 0, {1, 2}) + HexEndRecord();
    ASSERT_EQ(image.LoadIntelHex(text.data(), static_cast<uint32_t>(text.size())), 1);
    // Exactly as large as the image's buffer. The calls below with larger counts must be refused
    // before any copying, or they would run past this array.
    uint8_t buf[1024] = {};
    // The limit is the buffer's capacity, not the loaded length: the segment holds 2 bytes, yet
    // all 1024 can be read.
    EXPECT_TRUE(image.ReadAt(0x100000, buf, 1024, 0));
    EXPECT_FALSE(image.ReadAt(0x100000, buf, 1025, 0));
    // Offset 1 plus 1024 bytes ends at 1025, one past the buffer, though the count alone would
    // fit.
    EXPECT_FALSE(image.ReadAt(0x100001, buf, 1024, 0));
    EXPECT_FALSE(image.ReadAt(0x0FFFFF, buf, 1, 0));          // below the segment's base
    EXPECT_FALSE(image.ReadAt(0x100000, buf, 0xFFFFFFFF, 0));  // a count that wraps in 32 bits
    // Address plus count wraps to 1 in 32 bits, so a check on that sum alone would let this
    // through.
    EXPECT_FALSE(image.WriteAt(0xFFFFFFFF, buf, 2, 0));
    // Valid segment indexes are 0 and 1; the neighbours on both sides, 2 and -1, are refused.
    EXPECT_FALSE(image.WriteAt(0x100000, buf, 1, 2));
    EXPECT_FALSE(image.ReadAt(0x100000, buf, 1, -1));
    // Segment 1 lies after segment 0's 2 bytes.
    EXPECT_TRUE(image.WriteAt(CHexImage::kSegment1Base, buf, 1022, 1));
    // 2 + 1023 is 1025, one byte too many; the 1022 above fills the buffer exactly.
    EXPECT_FALSE(image.WriteAt(CHexImage::kSegment1Base, buf, 1023, 1));
    // One below segment 1's base would fall on segment 0's last byte, inside the buffer, but each
    // segment refuses addresses under its own base.
    EXPECT_FALSE(image.WriteAt(CHexImage::kSegment1Base - 1, buf, 1, 1));
    // The getters have no failure result, so an index out of range gives 0.
    EXPECT_EQ(image.GetSegmentBase(5), 0u);
    EXPECT_EQ(image.GetSegmentLength(-1), 0u);
}

}  // namespace
}  // namespace klibtest
