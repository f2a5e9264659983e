/*
 * Pins down the hex conversions in both directions: the lenient readers that wrap or stop at a
 * bound, the writers with their digit order and case, and the separate checks a caller needs when
 * the input may not be hex.
 */
#include "platform/hex_text.h"

#include <gtest/gtest.h>

namespace {

TEST(HexText, ConvertersReadWithoutValidationAndWrap) {
    EXPECT_EQ(platform::HexToU16("1A2b"), 0x1A2B);
    EXPECT_EQ(platform::HexToU16("12345"), 0x2345);  // wraps
    EXPECT_EQ(platform::HexToU32("DEADbeef"), 0xDEADBEEFu);
    EXPECT_EQ(platform::HexToU32(std::string_view("12345678FF", 8)), 0x12345678u);  // the view, not the NUL
    EXPECT_EQ(platform::HexToU32(nullptr), 0u);
    uint8_t out[4] = {};
    // The result counts whole bytes: "1A2" gives 0x1A, and the odd last digit yields none.
    EXPECT_EQ(platform::HexToBytes("1A2", out, sizeof out), 1);
    EXPECT_EQ(out[0], 0x1A);
    EXPECT_EQ(platform::HexToBytes("0102030405", out, sizeof out), 4);  // bounded by the buffer
    // The view ends after four digits, so C3 is not converted although it follows in memory.
    EXPECT_EQ(platform::HexToBytes(std::string_view("A1B2C3", 4), out, sizeof out), 2);
    EXPECT_EQ(out[1], 0xB2);
}

TEST(HexText, BytesBecomeTwoDigitsEach) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(platform::BytesToHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(platform::BytesToHex(bytes, sizeof bytes, true), "000FA5FF");
    EXPECT_EQ(platform::BytesToHex(nullptr, 0), "");
    // The two digits of each byte trade places: 0x0F becomes F0 and 0xA5 becomes 5A.
    EXPECT_EQ(platform::BytesToSwappedHex(bytes, sizeof bytes), "00F05AFF");
}

TEST(HexText, DigitsAreCheckedWhenAsked) {
    // The rejected characters include the ASCII neighbours of the three digit ranges, where an
    // off-by-one comparison would show.
    const struct { char c; int value; } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1},
                                                    {' ', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
    for (const auto& d : digits) EXPECT_EQ(platform::HexDigit(d.c), d.value) << d.c;
    EXPECT_TRUE(platform::IsHexText("09afAF"));
    EXPECT_TRUE(platform::IsHexText(""));
    EXPECT_FALSE(platform::IsHexText("0G"));
    // The explicit length keeps the NUL inside the view, where it must count as a non-digit.
    EXPECT_FALSE(platform::IsHexText(std::string_view("1\0", 2)));
}

}  // namespace
