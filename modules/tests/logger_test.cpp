/*
 * Drives CLogger against real files in a temporary folder and compares what ends up on disk. The
 * fixture attaches a table of file names and size limits and a fixed clock, so whole entries can
 * be compared as text, header included. Tests that need other limits attach their own table, which
 * has to happen before WriteLog, since a logger without a table refuses to write. Later tests
 * cover moving a full file aside, unusual objects at the log path, and several writers that share
 * one file through a lock.
 */
#include "modules/logger.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/module_base.h"
#include "testsupport/test_env.h"

namespace modules {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Wednesday 16.12.2026 11:05:35.
std::tm FixedTime(int weekday = 3) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // Months count from 0 in std::tm, so 11 is December, just as the year counts from 1900.
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = 11;
    t.tm_min = 5;
    t.tm_sec = 35;
    // The weekday is stored as given and not derived from the date, so a test can run through all
    // seven names on the same day.
    t.tm_wday = weekday;
    return t;
}

bool Exists(const std::string& path) {
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is missing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search moves on by one character after each hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument becomes the level mask in force, replacing any earlier one.
        logger_.AttachLogTable(table_, 2, 0x00FF);
        logger_.SetLocalTimeSource([] { return FixedTime(); });
    }
    std::string LogPath() const { return dir_ / "T0.log"; }
    std::string ErrPath() const { return dir_ / "T0.err"; }

    // Keep dir_ above logger_: members are built in the order they are declared, and logger_ needs
    // the path. In the reverse order of destruction, the folder also outlives the logger.
    TempDir dir_;
    LOGCONSTDATA table_[2] = {{"T0.log", 1500000}, {"T0.err", 1500000}};
    CLogger logger_{dir_.path(), 0xFFFF, "VANTEL_PYTHON"};
};

TEST_F(LoggerTest, EntryIsHeaderTextAndEmptyLine) {
    ASSERT_TRUE(logger_.WriteLog(0, "host.cpp", 159, 255, "value %d of %s", 42, "x"));
    EXPECT_EQ(ReadFile(LogPath()),
              "[VANTEL_PYTHON] MI 16.12.2026 11:05:35 [0000] file host.cpp, line 159\nvalue 42 of x\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; what remains must let only the owner read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, WeekdaysRunFromSunday) {
    const char* names[] = {"SO", "MO", "DI", "MI", "DO", "FR", "SA"};
    for (int day = 0; day < 7; ++day) {
        logger_.SetLocalTimeSource([day] { return FixedTime(day); });
        ASSERT_TRUE(logger_.WriteLog(1, "f", 1, 255, "%s", ""));
        const std::string text = ReadFile(ErrPath());
        // The seven entries pile up in one file, but each weekday name is new, so an earlier entry
        // can't satisfy the search.
        EXPECT_NE(text.find(std::string("] ") + names[day] + " 16.12.2026"), std::string::npos) << day;
    }
}

TEST_F(LoggerTest, FolderGetsOneSlash) {
    struct Case {
        const char* given;
        const char* kept;
    };
    // A closing backslash is turned into a slash, not kept beside one, and an empty folder becomes
    // the current one.
    const Case cases[] = {
        {"logs", "logs/"}, {"logs/", "logs/"}, {"logs\\", "logs/"}, {".\\", "./"}, {"", "./"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(logger_.SetFolderAndTag(c.given, "TAG"));
        EXPECT_EQ(logger_.GetFolder(), c.kept) << c.given;
        EXPECT_EQ(logger_.GetTag(), "TAG");
    }
}

TEST_F(LoggerTest, LevelFilter) {
    struct Case {
        unsigned level;
        std::uint16_t mask;
        bool written;
    };
    // Level 255 is written whatever the mask; other levels need a bit in common with it. So 128
    // passes 0x00FF but not 0xFF00, 256 passes 0x0100, and level 0 has no bit to match even with
    // 0xFFFF.
    const Case cases[] = {
        {255, 0x0000, true}, {255, 0x0001, true}, {255, 0xFF00, true}, {128, 0x00FF, true},
        {128, 0xFF00, false}, {256, 0x00FF, false}, {256, 0x0100, true}, {0, 0xFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " mask " << c.mask);
        // Without this, a file left by the previous case would make a filtered entry look written.
        std::filesystem::remove(LogPath());
        logger_.AttachLogTable(table_, 2, c.mask);
        EXPECT_EQ(logger_.IsLevelEnabled(c.level), c.written);
        // A filtered entry is not an error: the call still returns true, and no file is created.
        EXPECT_TRUE(logger_.WriteLog(0, "f", 1, c.level, "text"));
        EXPECT_EQ(Exists(LogPath()), c.written);
    }
}

TEST_F(LoggerTest, RefusalsGoToStandardError) {
    struct Case {
        const char* what;
        int count;  // of the attached table; -9: none attached
        int id;
        const char* message;
    };
    // The upper end in the message is the count minus one, so a count of -1 prints [0..-2] and
    // leaves no valid id.
    const Case cases[] = {
        {"id past the table", 2, 2, "\nCLogger::WriteLog(): Invalid LogFileID <2 not in [0..1]\n"},
        {"negative id", 2, -1, "\nCLogger::WriteLog(): Invalid LogFileID <-1 not in [0..1]\n"},
        {"negative count", -1, 1, "\nCLogger::WriteLog(): Invalid LogFileID <1 not in [0..-2]\n"},
        {"no table", -9, 0, "\nCLogger::WriteLog(): No LOGCONSTDATA attached!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A logger of its own for each case starts at entry number 0 and, in the last case, has
        // really never had a table.
        CLogger logger(dir_.path(), 0xFFFF, "T");
        if (c.count != -9) logger.AttachLogTable(table_, c.count, 0x00FF);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(logger.WriteLog(c.id, "f", 1, 255, "text"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A refused entry must not use up a number, or the log would show a gap.
        EXPECT_EQ(logger.GetEntryNumber(), 0u);
    }
    EXPECT_FALSE(Exists(LogPath()));
}

TEST_F(LoggerTest, EntryNumbersAreSharedByBothFiles) {
    // Even entries go to the log and odd ones to the error file. The number belongs to the logger,
    // so the two files can be merged back into order by it.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(logger_.WriteLog(i % 2, "f", i, 255, "entry %d", i));
    const std::string log = ReadFile(LogPath());
    const std::string err = ReadFile(ErrPath());
    EXPECT_NE(log.find("[0000] file f, line 0\nentry 0"), std::string::npos);
    EXPECT_NE(log.find("[0002] file f, line 2\nentry 2"), std::string::npos);
    EXPECT_NE(err.find("[0001] file f, line 1\nentry 1"), std::string::npos);
    EXPECT_NE(err.find("[0003] file f, line 3\nentry 3"), std::string::npos);
    EXPECT_EQ(logger_.GetEntryNumber(), 4u);
}

TEST_F(LoggerTest, FullFileIsMovedAsideBeforeTheNextEntry) {
    // The number field keeps four digits, so this length holds for each of the entries below.
    const std::string entry = "[VANTEL_PYTHON] MI 16.12.2026 11:05:35 [0000] file f, line 1\nx\n\n";
    // A file exactly at the limit is not yet above it.
    LOGCONSTDATA small[1] = {{"small.log", static_cast<int>(entry.size())}};
    logger_.AttachLogTable(small, 1, 0x00FF);
    const std::string path = dir_ / "small.log";
    // An earlier old file must stay untouched until the move, and then be replaced, not extended.
    WriteFile(path + "_old", "stale");

    ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));  // size 0: written
    ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));  // at the limit, not above: written, now above
    EXPECT_EQ(ReadFile(path).size(), 2 * entry.size());
    EXPECT_EQ(ReadFile(path + "_old"), "stale");
    ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));  // moves the file aside first

    const std::string old = ReadFile(path + "_old");
    // The old file ends with the notice, which is 47 characters with its newline, after the two
    // entries; nothing of "stale" remains.
    EXPECT_EQ(old.size(), 2 * entry.size() + 47);
    EXPECT_EQ(old.substr(old.size() - 47), "@@@ Max. logfile size. Creating new logfile...\n");
    // Numbering goes on across the move: the first entry in the new file is 0002, not 0000.
    EXPECT_EQ(ReadFile(path), "[VANTEL_PYTHON] MI 16.12.2026 11:05:35 [0002] file f, line 1\nx\n\n");
}

TEST_F(LoggerTest, SizeRulesZeroAndNegative) {
    // A limit of 0 puts the date from the clock into the file name, giving one file a day; -1
    // means no limit, so the file is not moved aside.
    LOGCONSTDATA rules[2] = {{"daily", 0}, {"endless", -1}};
    logger_.AttachLogTable(rules, 2, 0x00FF);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "a"));
        ASSERT_TRUE(logger_.WriteLog(1, "f", 1, 255, "b"));
    }
    EXPECT_EQ(Count(ReadFile(dir_ / "daily_20261216"), "\na\n\n"), 3u);
    EXPECT_FALSE(Exists(dir_ / "daily"));
    EXPECT_EQ(Count(ReadFile(dir_ / "endless"), "\nb\n\n"), 3u);
    EXPECT_FALSE(Exists(dir_ / "endless_old"));
}

TEST_F(LoggerTest, HostileFilesAtTheLogPathAreNotWritten) {
    WriteFile(dir_ / "target", "mine");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), LogPath().c_str()), 0);
    // A blocking write-only open of a FIFO waits for a reader, and there is none here. The call
    // must come back with a failure instead of hanging.
    ASSERT_EQ(::mkfifo(ErrPath().c_str(), 0600), 0);
    for (int id : {0, 1}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(logger_.WriteLog(id, "f", 1, 255, "secret"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening"), std::string::npos);
    }
    // The link must not be followed: its target keeps its content, and neither failed attempt
    // takes an entry number.
    EXPECT_EQ(ReadFile(dir_ / "target"), "mine");
    EXPECT_EQ(logger_.GetEntryNumber(), 0u);
}

TEST_F(LoggerTest, ALinkAtTheOldNameIsReplacedNotFollowed) {
    // With a limit of 1 byte the first entry already goes past it, so the second call moves the
    // file.
    LOGCONSTDATA tiny[1] = {{"tiny.log", 1}};
    logger_.AttachLogTable(tiny, 1, 0x00FF);
    WriteFile(dir_ / "target", "mine");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "tiny.log_old").c_str()), 0);
    ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));
    ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));
    // Writing through the link would have changed this file. The next check shows that the moved
    // log now stands at the old name.
    EXPECT_EQ(ReadFile(dir_ / "target"), "mine");
    EXPECT_NE(ReadFile(dir_ / "tiny.log_old").find("@@@"), std::string::npos);
}

TEST_F(LoggerTest, AFailedMoveKeepsAppending) {
    LOGCONSTDATA tiny[1] = {{"tiny.log", 1}};
    logger_.AttachLogTable(tiny, 1, 0x00FF);
    // A folder at the old name cannot be replaced by a file.
    std::filesystem::create_directories(dir_ / "tiny.log_old/x");
    // The first call finds nothing to move. The second and third each find the file too large, add
    // the notice and fail to move it, which gives three entries and two notices. Each call still
    // returns true, as its entry is not lost.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(logger_.WriteLog(0, "f", 1, 255, "x"));
    const std::string text = ReadFile(dir_ / "tiny.log");
    EXPECT_EQ(Count(text, "\nx\n\n"), 3u);
    EXPECT_EQ(Count(text, "@@@ Max. logfile size"), 2u);
}

TEST_F(LoggerTest, HexDumpAndMaskText) {
    // 17 bytes are one more than a row holds, so the second row is a short one, without padding.
    // Space and ~ are the ends of the printable range and appear as they are; 0x7F, just past it,
    // becomes a dot.
    const std::uint8_t bytes[17] = {'A', 0x00, 0x7F, 'z', 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ' ', '~'};
    EXPECT_EQ(FormatHexDump(bytes, sizeof bytes),
              "41 00 7F 7A FF 01 02 03 04 05 06 07 08 09 0A 20  - A..z........... \n"
              "7E  - ~\n");
    EXPECT_EQ(FormatHexDump(bytes, 0), "");

    struct Case {
        const char* text;
        bool ok;
        std::uint16_t mask;
    };
    // The rightmost character is bit 0, so "10" gives 2. The x in eighth place gives 0x0080, so it
    // counts as a set bit. An empty text succeeds and 17 characters fail, but both leave the mask
    // alone.
    const Case cases[] = {
        {"", true, 0x1234}, {"1", true, 0x0001}, {"10", true, 0x0002}, {"x0000000", true, 0x0080},
        {"1111111111111111", true, 0xFFFF}, {"11111111111111111", false, 0x1234},
    };
    for (const Case& c : cases) {
        // Attaching again restores 0x1234, so an unchanged mask can be told from one set by the
        // previous case.
        logger_.AttachLogTable(table_, 2, 0x1234);
        EXPECT_EQ(logger_.SetMaskFromText(c.text), c.ok) << c.text;
        EXPECT_EQ(logger_.GetLevelMask(), c.mask) << c.text;
    }
    EXPECT_FALSE(logger_.SetMaskFromText(nullptr));
}

TEST(ModuleLog, FormattedTextIsWrittenAsItIs) {
    TempDir dir;
    CModuleBase module("M", "0");
    // A module has nowhere to log until Register has given it its folders.
    EXPECT_FALSE(module.WriteLog(0, "f", 1, 255, "before registration"));
    ASSERT_TRUE(module.Register(nullptr, dir.path(), dir.path()));
    // The inserted "100%d" must not be formatted a second time, or its %d would look for an
    // argument that isn't there.
    ASSERT_TRUE(module.WriteLog(0, "f", 1, 255, "rate %s at %d", "100%d", 7));
    EXPECT_NE(ReadFile(dir / "M0.log").find("\nrate 100%d at 7\n\n"), std::string::npos);
}

// Two loggers stand for two processes writing one file: each entry stays whole, and a file is
// moved aside only with the whole of one writer's notice at its end.
TEST(LoggerConcurrency, WritersOfOneFileKeepEntriesWhole) {
    TempDir dir;
    constexpr int kEntries = 400;
    constexpr int kLimit = 1000;
    LOGCONSTDATA table[1] = {{"shared.log", kLimit}};
    std::vector<std::thread> writers;
    for (const char* tag : {"ONE", "TWO", "SIX", "TEN"}) {
        // Each thread has its own logger and so its own entry numbers; only the folder and table
        // are shared, and both outlive the join. The tag is captured by value because the loop
        // variable changes.
        writers.emplace_back([&dir, &table, tag] {
            CLogger logger(dir.path(), 0x00FF, tag);
            logger.AttachLogTable(table, 1, 0x00FF);
            // 1600 entries of about 70 characters pass the limit many times. Each move replaces
            // the old file, so most entries are gone at the end, and only the form of the
            // remaining ones can be checked, not their total.
            for (int i = 0; i < kEntries; ++i) logger.WriteLog(0, "f", i, 255, "%s-%04d-%s", tag, i, "payload");
        });
    }
    for (std::thread& t : writers) t.join();

    const std::string notice = "@@@ Max. logfile size. Creating new logfile...\n";
    // The back reference \1 demands the header's tag again at the start of the text line, so a
    // header of one writer followed by the text of another does not match.
    const std::regex wholeEntry("\\[(ONE|TWO|SIX|TEN)\\] [A-Z]{2} [0-9.]{10} [0-9:]{8} \\[[0-9A-F]{4}\\] file f, "
                                "line [0-9]+\n\\1-[0-9]{4}-payload");
    for (const std::string name : {"shared.log", "shared.log_old"}) {
        SCOPED_TRACE(name);
        std::string text = ReadFile(dir / name);
        if (name == "shared.log_old") {
            ASSERT_GE(text.size(), notice.size());
            EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
            // With the closing notice cut off, the rest must consist of entries alone; a second
            // notice would mean that two writers had both started the same move.
            text.resize(text.size() - notice.size());
        }
        EXPECT_EQ(Count(text, "@@@"), 0u);
        // Every entry: header line, text line (of the same writer), empty line.
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find("\n\n", at);
            // A tail without an empty line is a torn entry; stopping here also keeps the loop from
            // running on with npos.
            ASSERT_NE(end, std::string::npos);
            const std::string entry = text.substr(at, end - at);
            EXPECT_TRUE(std::regex_match(entry, wholeEntry)) << entry;
            at = end + 2;
        }
        // At most one entry past the limit.
        EXPECT_LE(text.size(), kLimit + 100u);
    }
}

// Another process holds the file while it moves it aside: our entry waits for its lock and then
// goes to the new file at the path, not into the moved one.
TEST_F(LoggerTest, WaitsForTheLockAndFollowsAMoveMadeMeanwhile) {
    WriteFile(LogPath(), "");
    const int held = ::open(LogPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open file, not to the process, so the writer's own open of the same
    // path has to wait although it runs in the same program.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread writer([this] { EXPECT_TRUE(logger_.WriteLog(0, "f", 1, 255, "late")); });
    // Gives the writer time to open the file and block on the lock before the name is taken away.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Renaming does not release the lock, because that goes with the open file and not with its
    // name.
    ASSERT_EQ(::rename(LogPath().c_str(), (dir_ / "moved").c_str()), 0);
    WriteFile(LogPath(), "new\n");
    ::close(held);
    // Closing the handle has released the lock, so the writer can finish; the files may be read
    // only after that.
    writer.join();
    // An entry here would mean that the writer used the file it had waited on without looking at
    // the path again.
    EXPECT_EQ(ReadFile(dir_ / "moved"), "");
    EXPECT_EQ(ReadFile(LogPath()).rfind("new\n[VANTEL_PYTHON] ", 0), 0u);
}

}  // namespace
}  // namespace modules
