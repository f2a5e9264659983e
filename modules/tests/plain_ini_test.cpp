/*
 * Checks the plain INI helpers from raw text up to a file on disk: cutting text into lines,
 * parsing a line into an item, counting items, looking up a value and reading the lines of a path.
 * The text tests walk tables of cases and print the failing case. No state passes between tests,
 * and the file test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/plain_ini.h"
#include "testsupport/test_env.h"

namespace modules {
namespace {

using Lines = std::vector<std::string>;

TEST(PlainIni, LinesAreCutLikeALineBufferAndTrimmed) {
    // A piece holds at most 1023 characters, so 1500 are cut into 1023 + 477. A line of exactly
    // 1023 fills its piece, and its line feed then makes an empty line of its own.
    const std::string longLine(1500, 'x');
    const std::string exactLine(1023, 'y');
    struct Case {
        const char* name;
        // Not a C string, because one case carries a zero byte: its explicit length of 10 keeps
        // the text behind the zero.
        std::string text;
        Lines lines;
    } cases[] = {
        {"last line without line feed", "a=1\nb=2", {"a=1", "b=2"}},
        {"CR LF and blanks", "  a = 1 \r\n\tb=2\r\n", {"a = 1", "b=2"}},
        {"empty lines stay", "\n\na\n", {"", "", "a"}},
        {"a long line comes in pieces", longLine + "\n", {std::string(1023, 'x'), std::string(477, 'x')}},
        {"a full piece leaves its line feed alone", exactLine + "\nz", {exactLine, "", "z"}},
        {"a zero byte ends the line's text", std::string("k=v\0tail\nz", 10), {"k=v", "z"}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitPlainIniLines(c.text), c.lines) << c.name;
}

TEST(PlainIni, ItemLinesKeysValuesAndCount) {
    struct Case {
        const char* line;
        bool item;
        const char* key;
        const char* value;
        bool counted;
    } cases[] = {
        {"Ringer = 3", true, "Ringer", "3", true},
        {"=orphan", true, "", "orphan", false},
        {"[Section]", true, "", "[Section]", false},
        {"k=a=b", true, "k", "a=b", true},
        {"k=", true, "k", "", true},
        {"#a=b", false, "", "", false},
        {"", false, "", "", false},
    };
    Lines all;
    int counted = 0;
    for (const Case& c : cases) {
        const std::optional<PlainIniItem> item = ParsePlainIniItem(c.line);
        ASSERT_EQ(item.has_value(), c.item) << c.line;
        // Lines that give no item go in too, so the count at the end also shows that they are
        // skipped.
        all.emplace_back(c.line);
        if (!item) continue;
        EXPECT_EQ(item->key, c.key) << c.line;
        EXPECT_EQ(item->value, c.value) << c.line;
        EXPECT_EQ(item->counted, c.counted) << c.line;
        counted += c.counted ? 1 : 0;
    }
    // Of the seven lines five are items, but the two with an empty key do not count, which leaves
    // 3.
    EXPECT_EQ(CountPlainIniItems(all), counted);
}

TEST(PlainIni, ValueLookupTakesTheFirstWholeKey) {
    // The order matters: a commented key and a longer key stand before the first Key, and the
    // second Key must not win.
    const Lines lines = {"#Key=commented", "KeyLonger=no", "Key=first", "Key = second", "Spaced value here", "=empty"};
    struct Case {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"Key", "first"},
        {"  Key ", "first"},
        {"KeyLonger", "no"},
        {"Spaced", "Spaced value here"},
        {"Ke", std::nullopt},
        {"Missing", std::nullopt},
        {"", "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(FindPlainIniValue(lines, c.key), c.value) << c.key;
}

TEST(PlainIni, OnlyRegularFilesAreRead) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "plain.ini", "a=1\n");
    Lines lines;
    EXPECT_TRUE(ReadPlainIniLines(dir / "plain.ini", lines));
    EXPECT_EQ(lines, Lines{"a=1"});
    EXPECT_FALSE(ReadPlainIniLines(dir / "missing.ini", lines));
    EXPECT_FALSE(ReadPlainIniLines(dir.path(), lines));
    // The a=1 of the first read is gone: failed reads leave no old lines behind.
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace modules
