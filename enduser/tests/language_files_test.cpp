// The thirty LANGTEXT files as the program reads them from its resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enduser/language.h"
#include "langtext_resource.h"

namespace {

using enduser::LangText;
using enduser_test::LangTextBytes;
using enduser_test::LangTextOf;

// Zero-based line numbers, in step with kHeaders: entry i of one belongs to entry i of the other.
// A header that moves also shifts the ranges in Used.
constexpr int kHeaderLines[] = {0, 9, 18, 45, 61, 87, 102, 112, 139, 149};
constexpr const char* kHeaders[] = {"[MAIN]",    "[BUTTON]",  "[PROCESS]", "[ERROR]",      "[MANUAL]",
                                    "[LICENSE]", "[VERSION]", "[LIBERR]",  "[WARNERASE]", "[EOF]"};

// The lines the program shows.
bool Used(int line) {
    // Both ends are included, and no range contains a header line. A line left out here may be
    // filled in one language and empty in another without failing.
    const int ranges[][2] = {{2, 8},   {11, 17},  {19, 25},  {27, 27},   {30, 32},   {36, 38},  {42, 44},
                             {50, 50}, {58, 58},  {88, 101}, {103, 111}, {113, 138}, {140, 148}};
    for (const auto& range : ranges) {
        if (line >= range[0] && line <= range[1]) return true;
    }
    return false;
}

TEST(LangTextFiles, LayoutOfEveryFile) {
    for (int id = enduser::kFirstLanguageId; id <= enduser::kLastLanguageId; ++id) {
        SCOPED_TRACE(id);
        const QByteArray bytes = LangTextBytes(id);
        // Fatal, because the next two checks index the bytes directly.
        ASSERT_GE(bytes.size(), 2);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
        ASSERT_EQ(bytes.size() % 2, 0);
        // Skips the two-byte mark, one UTF-16 unit, and leaves it out of the length too: 10 bytes
        // give 4 units.
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()) + 1,
                                                bytes.size() / 2 - 1);
        ASSERT_TRUE(text.endsWith(QStringLiteral("\r\n")));
        // The final line end is dropped first; splitting with it would add an empty last line and
        // spoil the count.
        const QStringList lines = text.left(text.size() - 2).split(QStringLiteral("\r\n"));
        ASSERT_EQ(lines.size(), enduser::kLangTextLines);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[kHeaderLines[i]], QString::fromLatin1(kHeaders[i]));
        // Round trip: every text line reads back as written, with no stray line ends.
        const LangText parsed = LangTextOf(id);
        for (int line = 1; line <= 148; ++line) {
            EXPECT_FALSE(lines[line].contains(QLatin1Char('\r')) || lines[line].contains(QLatin1Char('\n')));
            if (parsed.IsHeaderLine(line)) continue;
            EXPECT_EQ(parsed.Get(line), lines[line].toStdString()) << "line " << line;
        }
    }
}

TEST(LangTextFiles, EveryLanguageFillsTheLinesEnglishFills) {
    const LangText english = LangTextOf(enduser::kEnglishId);
    for (int id = enduser::kFirstLanguageId; id <= enduser::kLastLanguageId; ++id) {
        const LangText text = LangTextOf(id);
        for (int line = 1; line <= 148; ++line) {
            if (!Used(line)) continue;
            // Compares emptiness only, in both directions: a text missing from a translation
            // fails, and so does one that English leaves blank.
            EXPECT_EQ(text.Get(line).empty(), english.Get(line).empty()) << "language " << id << " line " << line;
        }
    }
}

}  // namespace
