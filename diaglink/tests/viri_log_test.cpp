/*
 * Checks CViriLog and its helpers by writing real log files and reading them back. Tests that
 * touch files run in a temporary current folder, because the trigger and the log names are
 * relative; Lines and Split then turn a file into category and text pairs to compare. The category
 * table and the hex dump helpers are tested directly, without a file. Within a test the log is
 * stopped before its file is read, and the mask is widened wherever port-level lines are expected,
 * since the default mask leaves them out.
 */
#include "viri_log.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace diaglink;

// A newline at the end of the file adds no empty entry, so the size of the result equals the
// number of log lines. An empty file gives an empty vector.
std::vector<std::string> Lines(const std::string& path) {
    std::istringstream in(testsupport::ReadFile(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "<ms>\t,<CATEGORY>,<text>" -> {category, text}
std::pair<std::string, std::string> Split(const std::string& line) {
    // The text group keeps its leading spaces, so callers can check the indentation. A line that
    // does not match gets a category containing '<', which the pattern itself could never produce,
    // so it cannot be mistaken for a real one.
    static const std::regex re(R"(^(\d+)\t,([A-Z_ ]+),(.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return {"<malformed>", line};
    return {m[2], m[3]};
}

// The log's trigger and file live in the current folder: each test works in its own.
class ViriLogInTempDir : public ::testing::Test {
protected:
    // The current folder belongs to the whole process, so the old one is saved here and restored
    // in TearDown. That runs before env_ is destroyed, so the process has already left the folder
    // by then.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(env_.dir().path());
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    testsupport::TestEnv env_;
    std::filesystem::path old_;
};

TEST_F(ViriLogInTempDir, WithoutTriggerNothingIsWritten) {
    CViriLog log;
    EXPECT_FALSE(AutoStartLogIfTriggered(log));
    // A full mask and an explicit StartLog are still not enough to create the file: the test sets
    // no file name, and without the trigger none is supplied.
    log.SetMask(0xFFFFFFFF);
    for (int i = 0; i < 50; ++i) log.Log(LOG_IO, "SEND (%d bytes):%s", 3, "7B 00 01 ");
    log.StartLog();
    log.StopLog();
    EXPECT_FALSE(std::filesystem::exists(kAutoLogFile));
}

TEST_F(ViriLogInTempDir, TriggerStartsLogWithHeaderMaskAndIndentedCategories) {
    testsupport::WriteFile(kLogTriggerFile, "");
    {
        CViriLog log;
        ASSERT_TRUE(AutoStartLogIfTriggered(log));
        EXPECT_EQ(log.FileName(), "VIRI_Log.txt");
        log.Log(LOG_FN_DEV, "CSerialPort::Send(nbyte=%d)", 4);  // port category: off by default
        log.Log(LOG_FN, "QLIB_ConfigureTimeOut( eTimeOutId = %d, iNewValue_ms = %d)", 0, 80);
        log.SetMask(0xFFFF);
        log.Log(LOG_FN_DEV, "CSerialPort::Send(nbyte=%d)", 4);
        log.Log(LOG_FN_AHDLC, "CProtAHDLC::FlushPhoneBuffer()");
        log.Log(LOG_C_HIGH_LEVEL_STOP, "done");
        log.Log(0x10000, "never: outside the mask");
        log.StopLog();
    }
    const auto lines = Lines(kAutoLogFile);
    // This guards the indexing in the loop below. The exact count is checked only afterwards, so a
    // surplus line does not hide which expected line differs.
    ASSERT_GE(lines.size(), 8u);
    // The header shows the mask in force when the log started, before SetMask(0xFFFF): 0x421F is
    // 16384 + 512 + 31 = 16927. Only one Send line is expected, as the first call was filtered out
    // by that mask.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"LOG_FN", "Start Log"},
        {"LOG_FN", "<date>"},
        {"LOG_FN", "Enabled Log Flag Mask: 16927 (0x421F)"},
        {"LOG_FN", "QLIB_ConfigureTimeOut( eTimeOutId = 0, iNewValue_ms = 80)"},
        {"LOG_FN_DEV", "    CSerialPort::Send(nbyte=4)"},
        {"LOG_FN_AHDLC", "  CProtAHDLC::FlushPhoneBuffer()"},
        {"LOG_C_HIGH_LEVEL_STOP", "done"},
        {"LOG_IO", "Stop Log"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto got = Split(lines[i]);
        if (expected[i].second == "<date>") {
            EXPECT_TRUE(std::regex_match(got.second, std::regex(R"(\d\d/\d\d/\d\d, \d\d:\d\d:\d\d)"))) << lines[i];
            continue;
        }
        EXPECT_EQ(got, expected[i]) << "line " << i;
    }
    EXPECT_EQ(lines.size(), expected.size());
}

TEST(ViriLog, CategoryNamesAndIndentation) {
    // Zero falls back to LOG_IO, while a bit without a category, such as 0x8000, gets the invalid
    // text. The indent follows the same choice as the name: the mixed entry has indent 0 from
    // LOG_RET, not 4 from LOG_FN_DEV.
    const struct { uint32_t category; const char* name; int indent; } cases[] = {
        {0, "LOG_IO", 0},
        {LOG_IO, "LOG_IO", 0},
        {LOG_FN, "LOG_FN", 0},
        {LOG_RET, "LOG_RET", 0},
        {LOG_ASYNC, "LOG_ASYNC", 0},
        {LOG_ERR, "LOG_ERR", 0},
        {LOG_IO_AHDLC, "LOG_IO_AHDLC", 2},
        {LOG_FN_AHDLC, "LOG_FN_AHDLC", 2},
        {LOG_RET_AHDLC, "LOG_RET_AHDLC", 2},
        {LOG_INF_AHDLC, "LOG_INF_AHDLC", 2},
        {LOG_C_HIGH_LEVEL_START, "LOG_C_HIGH_LEVEL_START", 0},
        {LOG_IO_DEV, "LOG_IO_DEV", 4},
        {LOG_FN_DEV, "LOG_FN_DEV", 4},
        {LOG_RET_DEV, "LOG_RET_DEV", 4},
        {LOG_INF_DEV, "LOG_INF_DEV", 4},
        {LOG_C_HIGH_LEVEL_STOP, "LOG_C_HIGH_LEVEL_STOP", 0},
        {0x8000, "INVALID LOG LEVEL", 0},
        {0x80000000u, "INVALID LOG LEVEL", 0},
        {LOG_FN_DEV | LOG_RET, "LOG_RET", 0},  // the lowest bit names a mixed category
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(LogCategoryName(c.category), c.name) << c.category;
        EXPECT_EQ(LogCategoryIndent(c.category), c.indent) << c.category;
    }
    EXPECT_EQ(kDefaultLogMask, 0x421Fu);
    EXPECT_EQ(GetLibraryVersionText(), "QLIB V04.24,VOVUZEVO");
    EXPECT_EQ(GetLibraryVersionText(true), "QLIB V04.24,PORTSERVER");
}

TEST(ViriLog, HexDumpsAreCutAndMaskSecrets) {
    const std::vector<uint8_t> spc = {0x41, '1', '2', '3', '4', '5', '6', 0x7E};
    // The mask covers positions 1 to 6, so the leading 0x41 and the trailing 0x7E stay readable. A
    // masked byte still takes three characters, which keeps the columns aligned.
    const HexMask secret = SecretBytesOf(spc.data(), spc.size());
    EXPECT_EQ(HexDump(spc.data(), spc.size(), secret), "41 ** ** ** ** ** ** 7E ");
    EXPECT_EQ(HexDump(spc.data(), spc.size()), "41 31 32 33 34 35 36 7E ");
    const std::vector<uint8_t> other = {0x26, 0x01, 0x00};
    EXPECT_EQ(SecretBytesOf(other.data(), other.size()).count, 0u);
    EXPECT_EQ(HexDump(other.data(), 0), "");
    // A short 0x41 packet: the mask covers only what is there.
    EXPECT_EQ(HexDump(spc.data(), 3, secret), "41 ** ** ");

    const std::vector<uint8_t> big(5000, 0xAB);
    const std::string dump = HexDump(big.data(), big.size());
    // Together these bounds say the dump is as long as it can be in steps of three characters.
    // With a limit of 100, a length of 99 would pass and 96 would fail, because one more byte
    // would still fit.
    EXPECT_LT(dump.size(), kMaxHexDumpChars);
    EXPECT_GT(dump.size() + 3, kMaxHexDumpChars - 1);
    EXPECT_EQ(dump.substr(dump.size() - 3), "AB ");
}

TEST_F(ViriLogInTempDir, LogHexNeverShowsTheServiceCodeAndThreadsWriteWholeLines) {
    CViriLog log;
    log.SetFileName("threads.txt");
    log.SetMask(0xFFFF);
    log.StartLog();
    const std::vector<uint8_t> spc = {0x41, '9', '8', '7', '6', '5', '4'};
    log.LogHex(LOG_IO, "SEND (7 bytes):", spc.data(), spc.size(), SecretBytesOf(spc.data(), spc.size()));

    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // Each thread fills its buffer with its own number, 0 to 7, so bytes from two threads
            // in one line are detectable. These values also cannot produce the 39 38 37 searched
            // for below.
            std::vector<uint8_t> bytes(64, static_cast<uint8_t>(t));
            for (int i = 0; i < kLines; ++i) {
                log.LogHex(LOG_IO, "THREAD READ (64 bytes): ", bytes.data(), bytes.size());
                log.Log(LOG_RET_DEV, "CSerialPort::Receive(wRec=%d) ... OK", t * 1000 + i);
            }
        });
    // All threads must be finished before StopLog, or lines still to be written would be missing
    // from the counts.
    for (auto& th : threads) th.join();
    log.StopLog();

    const std::string text = testsupport::ReadFile("threads.txt");
    EXPECT_EQ(text.find("39 38 37"), std::string::npos);
    EXPECT_NE(text.find("SEND (7 bytes):41 ** ** ** ** ** ** "), std::string::npos);
    size_t hexLines = 0, retLines = 0;
    for (const auto& line : Lines("threads.txt")) {
        const auto [category, body] = Split(line);
        ASSERT_NE(category, "<malformed>") << line;
        if (body.rfind("THREAD READ", 0) == 0) {
            ++hexLines;
            // The prefix is 24 characters and each byte takes 3, so a whole line body has 24 + 192
            // = 216. The loop below starts at 24 for the same reason.
            ASSERT_EQ(body.size(), std::string("THREAD READ (64 bytes): ").size() + 64 * 3) << line;
            // every byte of one dump comes from one thread
            const std::string first = body.substr(24, 3);
            for (size_t i = 24; i < body.size(); i += 3) ASSERT_EQ(body.substr(i, 3), first) << line;
        } else if (category == "LOG_RET_DEV") {
            ++retLines;
        }
    }
    // Eight threads with 300 rounds give 2400 lines of each kind, so a single dropped line fails
    // the test.
    EXPECT_EQ(hexLines, size_t{kThreads * kLines});
    EXPECT_EQ(retLines, size_t{kThreads * kLines});
}

TEST_F(ViriLogInTempDir, OverlongOrUnopenableNamesAreHandledSafely) {
    CViriLog log;
    log.SetMask(kDefaultLogMask);
    ASSERT_TRUE(log.SetFileName("kept.txt"));
    // Cut to 200 bytes, this name would be that of another file: refused, the old name stays.
    const std::string other(200, 'n');
    EXPECT_TRUE(log.SetFileName(other));
    EXPECT_FALSE(log.SetFileName(other + ".txt"));
    EXPECT_EQ(log.FileName(), other);
    // The limit counts bytes, not characters: 198 letters plus two accented letters of two UTF-8
    // bytes each make 200 characters but 202 bytes.
    EXPECT_FALSE(log.SetFileName(std::string(198, 'n') + "\xC3\xA9\xC3\xA9"));

    log.SetFileName("missing-folder/VIRI_Log.txt");
    log.StartLog();  // cannot open: silently nothing
    EXPECT_FALSE(log.FileOpen());
    std::filesystem::create_directory("missing-folder");
    // This late open writes just the line itself, with no "Start Log" header before it, which is
    // why the file ends up with a single line.
    log.Log(LOG_FN, "later line");  // every line tries again
    EXPECT_TRUE(log.FileOpen());
    log.SetEnabled(false);
    log.Log(LOG_FN, "disabled");
    log.StopLog();
    const auto lines = Lines("missing-folder/VIRI_Log.txt");
    ASSERT_EQ(lines.size(), 1u);  // "Stop Log" is skipped too while disabled
    EXPECT_EQ(Split(lines[0]).second, "later line");
    EXPECT_FALSE(std::filesystem::exists(other));
}

// The log holds phone data (the IMEI among it): private, and never written through a link.
TEST_F(ViriLogInTempDir, LogFileIsPrivateAndNeverWrittenThroughALink) {
    testsupport::WriteFile("elsewhere.txt", "not a log");
    std::filesystem::create_symlink("elsewhere.txt", "linked.txt");
    testsupport::WriteFile("old.txt", "an earlier run\n");
    ::chmod("old.txt", 0644);
    // old.txt begins with content and mode 0644, so it must be both emptied and tightened. For
    // linked.txt the log must stay closed, and the last check confirms that the link's target kept
    // its text.
    const struct { const char* name; bool written; } cases[] = {
        {"fresh.txt", true}, {"old.txt", true}, {"linked.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CViriLog log;
        log.SetMask(kDefaultLogMask);
        log.SetFileName(c.name);
        log.StartLog();
        EXPECT_EQ(log.FileOpen(), c.written);
        log.StopLog();
        if (!c.written) continue;
        struct stat st {};
        ASSERT_EQ(::stat(c.name, &st), 0);
        // The 07777 mask strips the file type bits from st_mode, leaving the permissions, which
        // must be read and write for the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const auto lines = Lines(c.name);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Split(lines.front()).second, "Start Log");  // the earlier run is gone
    }
    EXPECT_EQ(testsupport::ReadFile("elsewhere.txt"), "not a log");
}

}  // namespace
