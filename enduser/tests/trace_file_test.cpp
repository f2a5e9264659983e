// The trace file: used only when it already exists, emptied and headed at the start, appended to
// line by line, never created, never followed through a link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "enduser/trace_file.h"
#include "testsupport/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Tuesday, 5 March 2024, 09:07:03 in UTC.
constexpr std::time_t kMoment = 1709629623;

// Gives each test a trace with a fixed clock and a path in a fresh folder. The file itself is not
// made here, because its absence is one of the cases; a test that wants tracing writes it before
// calling Open.
class TraceFileTest : public testing::Test {
protected:
    // Pins the zone, so that local time for the fixed moment is 09:07:03 on any machine.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    enduser::TraceFile trace{[] { return kMoment; }};
    TempDir dir;
    // Built from dir, so it has to be declared after it.
    std::string path = dir / "VelmTest.txt";
};

TEST_F(TraceFileTest, TimeTexts) {
    std::tm time{};
    ::gmtime_r(&kMoment, &time);
    // The header pads the day to two digits and leaves out the seconds; the time of day has them,
    // and ends in a space that parts it from the text.
    EXPECT_EQ(enduser::TraceHeaderTime(time), "Tuesday, March 05,  2024   09:07");
    EXPECT_EQ(enduser::TraceTimeOfDay(time), "09:07:03 ");
}

TEST_F(TraceFileTest, AnOldTraceBecomesHeaderAndThisRun) {
    WriteFile(path, std::string(5 * 1024, 'x'));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(trace.Open(path, "Zelq Velmora Trenvik V3.22"));
    EXPECT_TRUE(trace.on());
    trace.Trace("Language text: English");
    trace.TraceLine("100% done\n");
    trace.WriteBreakTrace("READY!!!");
    // Trace adds \r\n, while TraceLine writes its text as given, with the percent sign untouched.
    // WriteBreakTrace puts a line break and the time before its text.
    EXPECT_EQ(ReadFile(path),
              "Tuesday, March 05,  2024   09:07\r\nZelq Velmora Trenvik V3.22\r\n"
              "Language text: English\r\n100% done\n\r\n09:07:03 READY!!!\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file was 0644 before Open, so Open itself narrowed the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFileTest, AMissingFileIsNeverCreated) {
    EXPECT_FALSE(trace.Open(path, "title"));
    EXPECT_FALSE(trace.on());
    trace.Trace("line");
    trace.TraceLine("line\n");
    trace.WriteBreakTrace("READY!!!");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(TraceFileTest, OnlyAPlainFileOfOurOwnIsUsed) {
    const std::string other = dir / "other.txt";
    struct Case { const char* name; std::function<void()> make; };
    const Case cases[] = {
        {"link", [&] { ::symlink(other.c_str(), path.c_str()); }},
        {"dangling link", [&] { ::symlink((dir / "nowhere").c_str(), path.c_str()); }},
        {"second name", [&] { ::link(other.c_str(), path.c_str()); }},
        {"fifo", [&] { ::mkfifo(path.c_str(), 0600); }},
        {"folder", [&] { ::mkdir(path.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(other, "keep me");
        c.make();
        // The second name is a regular file of our own; its link count of 2 is what gives it away.
        // The fifo has no reader, so a plain blocking open for writing would hang here.
        EXPECT_FALSE(trace.Open(path, "title"));
        EXPECT_FALSE(trace.on());
        EXPECT_EQ(ReadFile(other), "keep me");
        // Opening the dangling link with creation allowed would have made this target.
        EXPECT_NE(::access((dir / "nowhere").c_str(), F_OK), 0);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
}

TEST_F(TraceFileTest, ALinkPutInPlaceLaterIsNotFollowed) {
    const std::string other = dir / "other.txt";
    WriteFile(other, "keep me");
    WriteFile(path, "");
    ASSERT_TRUE(trace.Open(path, "title"));
    // The swap comes after a successful Open, so the check made at opening cannot help; the later
    // writes must themselves stay off the link's target.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
    trace.Trace("line");
    trace.WriteBreakTrace("READY!!!");
    EXPECT_EQ(ReadFile(other), "keep me");
}

TEST_F(TraceFileTest, OffWritesNothing) {
    WriteFile(path, "");
    ASSERT_TRUE(trace.Open(path, "title"));
    const std::string opened = ReadFile(path);
    trace.Off();
    trace.Trace("line");
    EXPECT_EQ(ReadFile(path), opened);
}

TEST_F(TraceFileTest, LinesStayWholeFromFourThreads) {
    WriteFile(path, "");
    ASSERT_TRUE(trace.Open(path, "title"));
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    const std::string filler(200, '.');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string text = "T";
                text += std::to_string(t);
                text += ' ';
                text += std::to_string(i);
                text += ' ';
                text += filler;
                // Odd lines bring their own \n and even ones get \r\n from Trace, so both calls
                // compete for the file. The reader below strips the \r to make them alike.
                if (i % 2) trace.TraceLine(text + "\n");
                else trace.Trace(text);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::istringstream lines(ReadFile(path));
    std::string line;
    std::getline(lines, line);  // header
    std::getline(lines, line);  // title
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        int t = -1, i = -1;
        char rest[256] = {};
        // The filler has no spaces, so %255s takes it whole, and 255 leaves room for the
        // terminator. A torn line fails here or at the filler comparison.
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d %255s", &t, &i, rest), 3) << line;
        EXPECT_EQ(rest, filler) << line;
        EXPECT_TRUE(seen.insert(line).second) << line;
    }
    // 4 threads with 150 lines give 600 different texts. Duplicates fail at the insert above, lost
    // lines fail here.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
