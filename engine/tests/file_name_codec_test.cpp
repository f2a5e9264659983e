/*
 * Exercises the file name codec, which writes UTF-16 names with a small set of plain characters.
 * Characters outside that set become groups of three base-41 symbols behind "~" and a one-digit
 * count, and file attributes travel in front as "~r" and "~h". The tests go from a fixed table
 * read in both directions, through malformed input and the attribute and UTF-8 forms, to random
 * names that must survive the round trip. Each test makes its own codec and shares nothing with
 * the others.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/file_name_codec.h"
#include "platform/utf_text.h"

namespace {

using engine::CFileNameCodec;

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

std::string RepeatText(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FileNameCodec, EscapesAndUnescapesTheTable) {
    const CFileNameCodec codec;
    // U+00E9 is 233: symbols 0, 5, 28 ("af2"); "~" is 126 ("add"); "/" is 47 ("abg").
    const struct {
        std::u16string name;
        // The symbols of a group are base-41 digits, highest first: "af2" is 0*1681 + 5*41 + 28 =
        // 233. The count is a single digit, so ten escaped characters in a row split into "~9" and
        // "~1".
        std::string escaped;
    } cases[] = {
        {u"Ab 09_.+-z", "Ab 09_.+-z"},
        {Repeat(u'\0', 1), "~1aaa"},
        {u"\xFFFF", "~1;-r"},
        {u"a~b", "a~1addb"},
        {u"\u00E9/\u00E9x", "~3af2abgaf2x"},
        {Repeat(u'\u00E9', 10), "~9" + RepeatText("af2", 9) + "~1af2"},
        {u"\u00E9a\u00E9", "~1af2a~1af2"},
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(codec.Escape(c.name), c.escaped);
        EXPECT_EQ(codec.Unescape(c.escaped), c.name);
    }
    EXPECT_EQ(codec.EncodeChar(u'\xFFFF'), ";-r");
}

TEST(FileNameCodec, MalformedTextIsRefusedOrSkippedNeverOverrun) {
    const CFileNameCodec codec;
    const struct {
        std::string text;
        // A cut or oversized group empties the whole result: "ok~2af2a" loses even its "ok".
        std::u16string name;
    } cases[] = {
        {"~3ab", u""},              // the group is cut off
        {"ok~2af2a", u""},
        {"~1---", u""},             // 68,920 does not fit 16 bits
        {"a,b", u"ab"},             // a stray symbol outside a group is skipped
        {"a~xb", u"axb"},           // so is a "~" without a count
        {"a~", u"a"},
        {"~0abc", u"0abc"},
        {"~1A!a", Repeat(u'\0', 1)},  // symbols outside the alphabet count as 0
    };
    for (const auto& c : cases) EXPECT_EQ(codec.Unescape(c.text), c.name) << c.text;
    EXPECT_EQ(codec.DecodeChar("ab"), std::nullopt);
    EXPECT_EQ(codec.DecodeChar("aba"), u'\x29');
}

TEST(FileNameCodec, AttributesAndUtf8) {
    const CFileNameCodec codec;
    EXPECT_EQ(codec.FromWide(u"x", "hr"), "~r~hx");
    EXPECT_EQ(codec.FromWide(u"x", "rh"), "~r~hx");
    EXPECT_EQ(codec.FromWide(u"x", "h"), "~hx");
    EXPECT_EQ(codec.FromWide(u"x", "r"), "~rx");
    EXPECT_EQ(codec.FromWide(u"x", ""), "x");

    const struct {
        std::string text;
        std::u16string name;
        std::string attrs;
    } cases[] = {
        {"~h~rx", u"x", "hr"}, {"~r~hx", u"x", "rh"}, {"~rx", u"x", "r"}, {"~hx", u"x", "h"},
        {"x", u"x", ""},       {"~r~rx", u"", "rr"},  {"~h~h", u"", "hh"}, {"~r~1af2", u"\u00E9", "r"},
    };
    for (const auto& c : cases) {
        // Starts with junk to show that ToWide replaces the text, also when the name has no
        // attributes.
        std::string attrs = "junk";
        EXPECT_EQ(codec.ToWide(c.text, attrs), c.name) << c.text;
        EXPECT_EQ(attrs, c.attrs) << c.text;
    }

    std::string attrs;
    // Mind the direction: EncodeUTF8 reads the escaped form and DecodeUTF8 writes it.
    EXPECT_EQ(codec.EncodeUTF8("~rcaf~1af2.txt", attrs), "caf\xC3\xA9.txt");
    EXPECT_EQ(attrs, "r");
    EXPECT_EQ(codec.DecodeUTF8("caf\xC3\xA9.txt", "h"), "~hcaf~1af2.txt");
    EXPECT_TRUE(codec.IsSafeText("Ab 0_.+-"));
    EXPECT_FALSE(codec.IsSafeText("a/b"));
    // Built by count, since a plain "\0" literal would make an empty string.
    EXPECT_FALSE(codec.IsSafeText(std::string(1, '\0')));
    EXPECT_TRUE(codec.IsSafeWideText(u"Ab 0"));
    EXPECT_FALSE(codec.IsSafeWideText(u"\u00E9"));
    EXPECT_FALSE(codec.IsSafeWideText(u"\u0161"));  // its low byte is "a"
}

TEST(FileNameCodec, RandomNamesRoundTrip) {
    const CFileNameCodec codec;
    // The fixed seed draws the same names on each run, so a failure can be repeated.
    std::mt19937 random(20240521);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> any(0, 0xFFFF);
    std::uniform_int_distribution<int> ascii(0x20, 0x7E);
    std::bernoulli_distribution wide(0.5);
    const char* attributeTexts[] = {"", "r", "h", "rh", "hr"};
    for (int round = 0; round < 2000; ++round) {
        std::u16string name;
        for (int i = length(random); i > 0; --i)
            name.push_back(static_cast<char16_t>(wide(random) ? any(random) : ascii(random)));
        const std::string escaped = codec.Escape(name);
        ASSERT_EQ(codec.Unescape(escaped), name) << escaped;
        for (char c : escaped) ASSERT_TRUE(c == '~' || codec.IsSafeChar(c) || std::string(",;").find(c) != std::string::npos);
        const std::string attrs = attributeTexts[round % 5];
        std::string back;
        ASSERT_EQ(codec.ToWide(codec.FromWide(name, attrs), back), name) << escaped;
        // Only the lengths are compared, since FromWide writes "r" before "h" and "hr" thus comes
        // back as "rh".
        ASSERT_EQ(back.size(), attrs.size());
        // The UTF-8 form round-trips whenever the name is well-formed UTF-16.
        const std::string utf8 = platform::Utf16ToUtf8(name);
        // A drawn name may hold unpaired surrogates, which have no valid UTF-8 form to come back
        // from.
        if (platform::Utf8ToUtf16(utf8) == name) {
            ASSERT_EQ(codec.DecodeUTF8(utf8, ""), escaped);
        }
    }
}

}  // namespace
