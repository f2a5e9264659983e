/*
 * Searches real temporary folders and checks both results of a search: the text pieces passed to
 * the report callback and the array of hits kept by the finder. The local Find helper gathers both
 * into one Outcome. The hit array grows over successive searches on one finder while the hit count
 * starts again, so a test that reuses a finder must allow for earlier hits. A table covers how the
 * lines of a single file are read and matched; the other tests cover masks, long lines, folders,
 * cancelling and entries that cannot be read as files.
 */
#include "driverinst/find_in_files.h"

#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using driverinst::CFindInFiles;
using driverinst::FindHit;
using testing::ElementsAre;

struct Outcome {
    std::vector<std::string> report;
    std::vector<FindHit> hits;
};

// Copies the finder's whole hit array after the search, so the outcome of a second search on the
// same finder also holds the hits of the first.
Outcome Find(CFindInFiles& finder, const std::string& pattern, const std::atomic<bool>* cancel = nullptr) {
    Outcome run;
    finder.Find(pattern, [&run](const std::string& line) { run.report.push_back(line); }, cancel);
    for (std::size_t i = 0; i < finder.HitArraySize(); ++i) run.hits.push_back(finder.GetHit(i));
    return run;
}

// The line keeps its line end, so expected texts end in "\n" unless the file's last line has none.
std::string HitText(const FindHit& hit) {
    return hit.directory + "|" + hit.fileName + "|" + std::to_string(hit.lineNumber) + "|" + hit.line;
}

std::vector<std::string> HitTexts(const Outcome& run) {
    std::vector<std::string> texts;
    for (const FindHit& hit : run.hits) texts.push_back(HitText(hit));
    return texts;
}

// Hits come in the order of the masks: notes.txt is last although it sorts before oem1.inf,
// because "*.txt" is the second mask. The mask "oem*.inf" also has to accept OEM3.INF.
TEST(FindInFiles, SearchesEveryMaskOfTheListIgnoringTheCaseOfNames) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "oem1.inf", "[Strings]\nDesc=QUALCOMM\n");
    testsupport::WriteFile(dir / "OEM3.INF", "QUALCOMM first\n");
    testsupport::WriteFile(dir / "notes.txt", "QUALCOMM too\n");
    testsupport::WriteFile(dir / "other.dat", "QUALCOMM never\n");
    CFindInFiles finder(dir.path(), "oem*.inf;*.txt", 0);
    const Outcome run = Find(finder, "QUALCOMM");
    const std::string d = dir.path();
    // The heading arrives as three separate callback calls, so the pattern is an element of its
    // own. Report lines join folder and file with a backslash, while the hits keep the two apart.
    EXPECT_THAT(run.report, ElementsAre("Searching for '", "QUALCOMM", "'...\n", d + "\\oem1.inf(2):Desc=QUALCOMM\n",
                                        d + "\\OEM3.INF(1):QUALCOMM first\n", d + "\\notes.txt(1):QUALCOMM too\n",
                                        "3 occurrence(s) have been found.\n"));
    EXPECT_EQ(finder.HitCount(), 3);
    EXPECT_THAT(HitTexts(run), ElementsAre(d + "|oem1.inf|2|Desc=QUALCOMM\n", d + "|OEM3.INF|1|QUALCOMM first\n",
                                           d + "|notes.txt|1|QUALCOMM too\n"));
}

TEST(FindInFiles, AnEmptyResultNamesThePatternItLookedFor) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "oem1.inf", "nothing here\n");
    CFindInFiles finder(dir.path(), "oem*.inf", 0);
    const Outcome run = Find(finder, "USB\\VID_05C6");
    // With no hits, the closing message replaces the count line and is again split into three
    // pieces around the pattern.
    EXPECT_THAT(run.report, ElementsAre("Searching for '", "USB\\VID_05C6", "'...\n", "Cannot find the string '",
                                        "USB\\VID_05C6", "'.\n"));
    EXPECT_EQ(finder.HitCount(), 0);
    EXPECT_EQ(finder.HitArraySize(), 0u);
    EXPECT_EQ(HitText(finder.GetHit(0)), "||0|");  // past the end: an empty hit, never a crash
}

// How one file's lines are read and compared.
struct LineCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::string content;
    // Lines are compared without regard to case only when the pattern is in upper case; a
    // lower-case pattern does not match even the same lower-case text.
    std::string pattern;
    int flags;
    std::vector<std::string> hits;  // "line number|line as read"
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FindInFileLines : public testing::TestWithParam<LineCase> {};

TEST_P(FindInFileLines, FindsTheExpectedLines) {
    const LineCase& c = GetParam();
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "oem7.inf", c.content);
    CFindInFiles finder(dir.path(), "*.inf", c.flags);
    const Outcome run = Find(finder, c.pattern);
    std::vector<std::string> hits;
    for (const FindHit& hit : run.hits) hits.push_back(std::to_string(hit.lineNumber) + "|" + hit.line);
    EXPECT_EQ(hits, c.hits);
    // The finder is new for each case, so its count and its array must agree.
    EXPECT_EQ(finder.HitCount(), static_cast<int>(c.hits.size()));
}

// Lower-case ids and a CR LF end make the case that uses this line also depend on case folding and
// on the CR being dropped.
const std::string kInfLine = "%Modem%=Modem0, usb\\vid_05c6&pid_6000&mi_00\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FindInFileLines,
    testing::Values(
        LineCase{"CrLfGivesLfOnly", "one\r\nTWO two\r\nthree\r\n", "TWO", 0, {"2|TWO two\n"}},
        LineCase{"LowerCasePatternNeverMatches", "two\nTWO\n", "two", 0, {}},
        LineCase{"UpperCasePatternIgnoresCaseOfLines", "Qualcomm\n", "QUALCOMM", 0, {"1|Qualcomm\n"}},
        LineCase{"LastLineWithoutLineEndIsSearched", "a\nlast QUALCOMM", "QUALCOMM", 0, {"2|last QUALCOMM"}},
        LineCase{"LoneCrIsDropped", "x\rQUAL\rCOMM\n", "QUALCOMM", 0, {"1|xQUALCOMM\n"}},
        LineCase{"NulInsideALineIsCompared", std::string("a\0b QUALCOMM\n", 13), "QUALCOMM", 0,
                 {std::string("1|a\0b QUALCOMM\n", 15)}},
        // The classic escape asks for "USBVID_...", which no line holds; the substring test finds it.
        LineCase{"BackslashIdInRegexModeFoundAsSubstring", "[Models]\n" + kInfLine, "USB\\VID_05C6&PID_6000",
                 CFindInFiles::kRegularExpression, {"2|%Modem%=Modem0, usb\\vid_05c6&pid_6000&mi_00\n"}},
        LineCase{"RegexMatchesWhatNoSubstringHolds", "vid_05c6 and pid_6000\nvid_1234\n", "VID_05C6.*PID_[0-9]+",
                 CFindInFiles::kRegularExpression, {"1|vid_05c6 and pid_6000\n"}},
        // "\1" is the digit in the classic syntax, never a back-reference.
        LineCase{"EscapedDigitIsTheDigit", "AA\nA1\n", "(A)\\1", CFindInFiles::kRegularExpression, {"2|A1\n"}},
        LineCase{"EscapedRegexCharacterIsLiteral", "A.B\nAXB\n", "A\\.B", CFindInFiles::kRegularExpression, {"1|A.B\n"}},
        LineCase{"RefusedRegexFallsBackToSubstring", "X[(Y\nXY\n", "X[(", CFindInFiles::kRegularExpression,
                 {"1|X[(Y\n"}},
        LineCase{"TrailingBackslashFallsBackToSubstring", "PATH\\\nPATH\n", "PATH\\", CFindInFiles::kRegularExpression,
                 {"1|PATH\\\n"}},
        LineCase{"RegexCharactersAreLiteralWithoutRegexMode", "A.B\nAXB\n", "A.B", 0, {"1|A.B\n"}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(FindInFiles, SplitsALongLineAtTheLimitAndComparesEveryPartWhole) {
    testsupport::TempDir dir;
    // The match sits far past any small fixed buffer, in the second part of the split line.
    std::string line(70000, 'x');
    // Offset 69000 lies 3465 characters into the second part, which starts at 65535.
    line.replace(69000, 8, "QUALCOMM");
    testsupport::WriteFile(dir / "big.inf", line + "\nafter\n");
    CFindInFiles finder(dir.path(), "*.inf", 0);
    const Outcome run = Find(finder, "QUALCOMM");
    ASSERT_EQ(run.hits.size(), 1u);
    EXPECT_EQ(run.hits[0].lineNumber, 2);
    EXPECT_EQ(run.hits[0].line, line.substr(65535) + "\n");
    // 70000 - 65535 = 4465 characters remain, plus the line feed.
    EXPECT_EQ(run.hits[0].line.size(), 4465u + 1);

    // Both parts hold a run of x, so this search adds two hits behind the one already stored.
    const Outcome first = Find(finder, "XXX");
    ASSERT_EQ(first.hits.size(), 3u);  // appended to the earlier hit
    EXPECT_EQ(first.hits[1].lineNumber, 1);
    EXPECT_EQ(first.hits[1].line.size(), CFindInFiles::kMaxLine);
    EXPECT_EQ(first.hits[2].lineNumber, 2);
    EXPECT_EQ(finder.HitCount(), 2);  // each search counts afresh
}

TEST(FindInFiles, SubfoldersOnlyWithTheirFlagAndNeverThroughLinks) {
    testsupport::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "b/deeper");
    testsupport::WriteFile(dir / "top.inf", "HIT top\n");
    testsupport::WriteFile(dir / "b/mid.inf", "HIT mid\n");
    testsupport::WriteFile(dir / "b/deeper/low.inf", "HIT low\n");
    // This link leads back to the searched folder and the next one to a parent; following either
    // would report files again, so exactly three hits prove that links are not entered.
    fs::create_directory_symlink(dir.path(), dir / "a_loop");
    fs::create_directory_symlink(dir / "b", dir / "b/deeper/up");

    // The trailing slash is kept as given, which is why the expected folder text ends in "/".
    CFindInFiles flat(dir.path() + "/", "*.inf", 0);
    EXPECT_THAT(HitTexts(Find(flat, "HIT")), ElementsAre(dir.path() + "/|top.inf|1|HIT top\n"));

    CFindInFiles deep(dir.path(), "*.inf", CFindInFiles::kSubdirectories);
    const Outcome run = Find(deep, "HIT");
    // A folder's own files come before those of its subfolders.
    EXPECT_THAT(HitTexts(run), ElementsAre(dir.path() + "|top.inf|1|HIT top\n", dir / "b|mid.inf|1|HIT mid\n",
                                           dir / "b/deeper|low.inf|1|HIT low\n"));
    EXPECT_EQ(run.report.back(), "3 occurrence(s) have been found.\n");
}

TEST(FindInFiles, CancelStopsTheSearchAndSaysSo) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "a.inf", "HIT 1\nHIT 2\nHIT 3\n");
    testsupport::WriteFile(dir / "b.inf", "HIT 4\n");
    CFindInFiles finder(dir.path(), "*.inf", 0);

    // A flag set before the start still lets the heading out, but no file is searched and
    // "Canceled" takes the place of the count.
    std::atomic<bool> cancel{true};
    Outcome before = Find(finder, "HIT", &cancel);
    EXPECT_THAT(before.report, ElementsAre("Searching for '", "HIT", "'...\n", "Canceled\n"));
    EXPECT_EQ(finder.HitCount(), 0);
    EXPECT_EQ(finder.HitArraySize(), 0u);

    // Cancelled at the first hit: the rest of the file and the next file are left unread.
    cancel = false;
    std::vector<std::string> report;
    finder.Find("HIT", [&](const std::string& line) {
        report.push_back(line);
        if (line.find("(1):") != std::string::npos) cancel = true;
    }, &cancel);
    EXPECT_EQ(report.back(), "Canceled\n");
    EXPECT_EQ(finder.HitCount(), 1);
    EXPECT_EQ(finder.HitArraySize(), 1u);
}

TEST(FindInFiles, SkipsAFifoWithoutBlockingAndGoesOn) {
    testsupport::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, so a search that simply opened each
    // match would hang here.
    testsupport::StuckFifo fifo(dir / "oem1.inf");
    testsupport::WriteFile(dir / "oem2.inf", "HIT\n");
    // The link reaches the same FIFO under another matching name, so checking the type of the
    // directory entry alone would not be enough.
    std::filesystem::create_symlink(dir / "oem1.inf", dir / "oem0.inf");
    CFindInFiles finder(dir.path(), "oem*.inf", 0);
    const Outcome run = Find(finder, "HIT");
    EXPECT_FALSE(fifo.ReaderBlocked());
    EXPECT_THAT(HitTexts(run), ElementsAre(dir.path() + "|oem2.inf|1|HIT\n"));
}

TEST(FindInFiles, AMissingFolderFindsNothingAndAnEmptyReportIsAllowed) {
    testsupport::TempDir dir;
    CFindInFiles finder(dir / "missing", "*", CFindInFiles::kSubdirectories);
    // An empty std::function throws when called, so the search has to test the report before using
    // it; the cancel flag may be null as well.
    finder.Find("X", nullptr, nullptr);
    EXPECT_EQ(finder.HitCount(), 0);
    // This is the last piece of the "Cannot find the string" message.
    EXPECT_EQ(Find(finder, "X").report.back(), "'.\n");
}

}  // namespace
