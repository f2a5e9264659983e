/*
 * Checks the UTF-8 and UTF-16 conversions and the two prefix-length helpers against literal inputs
 * and outputs. Ill-formed input is not an error here: the broken part turns into U+FFFD and the
 * text around it survives. A prefix limit that falls inside a character moves back to where that
 * character starts.
 */
#include "platform/utf_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UtfText, IllFormedUtf8BecomesOneReplacementPerMaximalPart) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"A\xE2\x82\xAC\xF0\x9F\x98\x80", u"A\u20AC\U0001F600"},
        {"\xFF", u"\uFFFD"},
        {"\x80\x80", u"\uFFFD\uFFFD"},                                  // stray continuation bytes
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                                  // overlong
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},                        // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                        // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},              // past U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                                        // cut short by the end
        {"\xF0\x9F\x98" "A", u"\uFFFDA"},                               // cut short by a character
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    // Both strings are compared with their lengths, so the row with an embedded NUL would fail if
    // the conversion stopped there.
    for (const auto& c : cases) EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(UtfText, LoneSurrogatesBecomeReplacements) {
    // EF BF BD is U+FFFD in UTF-8. A high surrogate with no low one after it uses up only itself:
    // D800 then A gives the replacement and a plain A.
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"A\u20AC\U0001F600", "A\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {std::u16string{0xD800}, "\xEF\xBF\xBD"},
        {std::u16string{0xD800, u'A'}, "\xEF\xBF\xBD" "A"},
        {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair in the wrong order
    };
    for (const auto& c : cases) EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

TEST(UtfText, PrefixesEndOnWholeCharacters) {
    const std::string text = "AB\xE2\x82\xAC";  // AB and a three-byte character
    EXPECT_EQ(platform::Utf8PrefixLength(text, 0), 0u);
    // The three-byte character fills offsets 2 to 4, so limits 3 and 4 would split it and both
    // give 2.
    EXPECT_EQ(platform::Utf8PrefixLength(text, 3), 2u);
    EXPECT_EQ(platform::Utf8PrefixLength(text, 4), 2u);
    EXPECT_EQ(platform::Utf8PrefixLength(text, 5), 5u);
    EXPECT_EQ(platform::Utf8PrefixLength(text, 99), 5u);

    const std::u16string units = u"A\U0001F600B";  // a surrogate pair at 1 and 2
    EXPECT_EQ(platform::Utf16PrefixLength(units, 0), 0u);
    // Two units would end between the halves of the pair, so the prefix stops at 1.
    EXPECT_EQ(platform::Utf16PrefixLength(units, 2), 1u);
    EXPECT_EQ(platform::Utf16PrefixLength(units, 3), 3u);
    EXPECT_EQ(platform::Utf16PrefixLength(units, 99), 4u);
}

}  // namespace
