// LANGTEXT bytes that are short, cut or broken, and the generator's refusal of faulty sources.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "enduser/language.h"
#include "testsupport/test_env.h"

namespace {

using enduser::LangText;
using enduser::ParseLangText;

// Writes the low byte first whatever the host's byte order: u'L' (0x004C) becomes 4C 00, and
// 0xFEFF becomes FF FE, the mark the parser asks for. Units pass through one by one and unchecked,
// which is how the cases below get their unpaired surrogates.
std::string Utf16le(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// "\xFF\xFE" + lines 0..count-1 "L<n>" each ended by CR LF.
std::string Numbered(int count) {
    std::u16string text = u"\xFEFF";
    for (int n = 0; n < count; ++n) {
        text += u'L';
        // Decimal digits are ASCII, so widening each char gives the right UTF-16 unit.
        for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
        text += u"\r\n";
    }
    return Utf16le(text);
}

// Only the lines listed in expected are compared. For a refused input they show that the old text
// stayed; for an accepted one, that it was replaced, if need be by an empty line.
struct ParseCase {
    const char* name;
    std::string bytes;
    bool accepted;
    std::vector<std::pair<int, std::string>> expected;  // line -> text after parsing
};

TEST(LangTextParse, HostileAndShortInput) {
    const std::string full = Numbered(150);
    const std::vector<ParseCase> cases = {
        {"empty", "", false, {{2, "keep"}}},
        {"one byte", "\xFF", false, {{2, "keep"}}},
        {"big-endian mark", "\xFE\xFF", false, {{2, "keep"}}},
        {"no mark", Utf16le(u"L0\r\nL1\r\n"), false, {{1, "keep"}}},
        {"mark only", "\xFF\xFE", true, {{1, ""}, {2, ""}, {148, ""}}},
        {"full file", full, true, {{1, "L1"}, {2, "L2"}, {8, "L8"}, {10, "L10"}, {148, "L148"}, {9, ""}}},
        {"odd size drops the last byte", full + "\x41", true, {{148, "L148"}}},
        {"ten lines", Numbered(10), true, {{1, "L1"}, {8, "L8"}, {10, ""}, {148, ""}}},
        // Without any CR LF each line is empty and eats one character of the rest.
        {"no line ends", Utf16le(u"\xFEFF" u"abcdef"), true, {{1, ""}, {2, ""}}},
        {"lone CR and LF stay in the line", Utf16le(u"\xFEFF\r\nA\rB\nC\r\n"), true, {{1, "A\rB\nC"}}},
        {"unpaired surrogates", Utf16le(u"\xFEFF\r\n\xD800x\xDC00\r\n"), true, {{1, "\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
        {"surrogate pair", Utf16le(u"\xFEFF\r\n\xD83D\xDE00\r\n"), true, {{1, "\xF0\x9F\x98\x80"}}},
        {"high surrogate at the end", Utf16le(u"\xFEFF\r\n\xD83D"), true, {{1, ""}}},
        {"non-ASCII", Utf16le(u"\xFEFF\r\n\x05E2\x4E2D\r\n"), true, {{1, "\xD7\xA2\xE4\xB8\xAD"}}},
        {"long line", Utf16le(u"\xFEFF\r\n" + std::u16string(100000, u'x') + u"\r\n"), true,
         {{1, std::string(100000, 'x')}, {2, ""}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        LangText text;
        text.Set(1, "keep");
        text.Set(2, "keep");
        EXPECT_EQ(ParseLangText(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), text),
                  c.accepted);
        for (const auto& [line, value] : c.expected) EXPECT_EQ(text.Get(line), value) << "line " << line;
    }
    LangText text;
    // A null pointer is refused even when the size says there are ten bytes to read.
    EXPECT_FALSE(ParseLangText(nullptr, 10, text));
}

TEST(LangTextParse, HeadersAndOutOfRangeLinesAreNotKept) {
    const std::string full = Numbered(150);
    LangText text;
    ASSERT_TRUE(ParseLangText(reinterpret_cast<const std::uint8_t*>(full.data()), full.size(), text));
    for (int header : {0, 9, 18, 45, 61, 87, 102, 112, 139, 149, -1, 150}) {
        EXPECT_EQ(text.Get(header), "") << header;
        text.Set(header, "x");
        EXPECT_EQ(text.Get(header), "") << header;
    }
}

// The generator stops on a faulty source and writes nothing for it.
struct SourceCase {
    const char* name;
    const char* fileName;
    std::string source;
    // Stands for two results at once: exit code 0 and a written langtext_140.txt. A refusal must
    // show neither.
    bool ok;
    bool folder = false;  // the source path is a folder, not a file
};

TEST(LangTextGenerator, WritesTheLayoutAndRefusesFaultySources) {
    const std::vector<SourceCase> cases = {
        {"good", "140_x.txt", "# comment\n\n2\tHello\n100\tsay \"hi\"\n", true},
        {"header line", "140_x.txt", "9\tHeader\n", false},
        {"line 149", "140_x.txt", "149\tEnd\n", false},
        {"line 0", "140_x.txt", "0\tZero\n", false},
        {"twice", "140_x.txt", "2\ta\n2\tb\n", false},
        {"no tab", "140_x.txt", "2 text\n", false},
        {"tab in text", "140_x.txt", "2\ta\tb\n", false},
        {"carriage return", "140_x.txt", "2\ta\r\n", false},
        {"bad UTF-8", "140_x.txt", "2\t\xC3\n", false},
        {"overlong UTF-8", "140_x.txt", "2\t\xC0\xAF\n", false},
        {"surrogate in UTF-8", "140_x.txt", "2\t\xED\xA0\x80\n", false},
        {"id out of range", "160_x.txt", "2\ta\n", false},
        {"no id", "english.txt", "2\ta\n", false},
        {"a folder", "140_x.txt", "", false, true},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case; otherwise the file written by "good" would still be there
        // and every later refusal would seem to have written one.
        testsupport::TempDir dir;
        const std::string source = dir / c.fileName;
        if (c.folder) {
            // On Linux a folder can be opened for reading and fails only at the read, so this case
            // reaches a different error from a missing file.
            ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
        } else {
            testsupport::WriteFile(source, c.source);
        }
        // LANGTEXT_GEN is a string literal joined to its neighbours at compile time. The quotes
        // keep a path with spaces in one piece; the output folder comes first, then the source.
        // Error messages are dropped because most cases provoke one.
        std::string command = "'" LANGTEXT_GEN "' '";
        command += dir.path();
        command += "' '";
        command += source;
        command += "' 2>/dev/null";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, and WEXITSTATUS has a meaning only after a normal
        // exit, so that is settled first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) == 0, c.ok);
        struct stat st {};
        const bool written = ::stat((dir / "langtext_140.txt").c_str(), &st) == 0;
        EXPECT_EQ(written, c.ok);
        if (!c.ok || !written) continue;
        const std::string bytes = testsupport::ReadFile(dir / "langtext_140.txt");
        LangText text;
        ASSERT_TRUE(ParseLangText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), text));
        EXPECT_EQ(text.Get(2), "Hello");
        EXPECT_EQ(text.Get(100), "say \"hi\"");
        EXPECT_EQ(text.Get(1), "");
    }
}

}  // namespace
