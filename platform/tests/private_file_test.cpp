/*
 * Covers opening private files for writing and replacing a file by way of a temporary one. The
 * PrivateFile tests prepare a path in a fresh folder, open it, and judge the outcome by content
 * and permission bits. The ReplacingFile tests follow the sequence Open, write to fd(), Commit,
 * and read the destination along the way to show that it keeps its old content until the commit.
 * Counting folder entries reveals a temporary file left behind.
 */
#include "platform/private_file.h"
#include "platform/file_io.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be examined
// gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t entriesIn(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(PrivateFile, OpensOnlyPlainFilesOfOursAsPrivate) {
    int fifoReader = -1;  // a FIFO with a reader opens for writing: only the type check refuses it
    const struct {
        const char* name;
        // Receives the path about to be opened and a bystander file that a link can point to.
        std::function<void(const std::string& path, const std::string& other)> make;
        bool opens;
    } cases[] = {
        {"new file", [](const std::string&, const std::string&) {}, true},
        {"existing readable file is narrowed and emptied",
         [](const std::string& p, const std::string&) {
             testsupport::WriteFile(p, "old lines");
             ::chmod(p.c_str(), 0644);
         },
         true},
        {"symbolic link", [](const std::string& p, const std::string& o) { fs::create_symlink(o, p); }, false},
        {"dangling symbolic link", [](const std::string& p, const std::string&) { fs::create_symlink("nowhere", p); }, false},
        {"FIFO without a reader", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }, false},
        {"FIFO with a reader",
         [&fifoReader](const std::string& p, const std::string&) {
             ::mkfifo(p.c_str(), 0600);
             // O_NONBLOCK lets the open return at once although the FIFO has no writer yet; a
             // blocking open would hang here.
             fifoReader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         false},
        {"second name of another file", [](const std::string& p, const std::string& o) { fs::create_hard_link(o, p); }, false},
        {"folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir / "log.txt", other = dir / "other.txt";
        // The bystander gets known content and a wider mode, so that emptying or narrowing it
        // through either kind of link is noticed below.
        testsupport::WriteFile(other, "keep me");
        ::chmod(other.c_str(), 0644);
        c.make(path, other);
        // true asks for existing content to be emptied, the more harmful case if a link were
        // followed.
        const int fd = platform::OpenPrivateFileForWrite(path, true);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0 && !c.opens) ::close(fd);
        if (!c.opens) {
            // Refused also when nothing is emptied, for appending.
            const int kept = platform::OpenPrivateFileForWrite(path, false, true);
            EXPECT_LT(kept, 0);
            if (kept >= 0) ::close(kept);
        }
        if (fd >= 0 && c.opens) {
            EXPECT_TRUE(platform::WriteAllFd(fd, "new", 3));
            ::close(fd);
            // The row with an existing file held "old lines", so reading exactly "new" also proves
            // that it was emptied first.
            EXPECT_EQ(testsupport::ReadFile(path), "new");
            EXPECT_EQ(modeOf(path), 0600u);
        }
        EXPECT_EQ(testsupport::ReadFile(other), "keep me");
        EXPECT_EQ(modeOf(other), 0644u);
        // The reader has to stay open until both attempts are over, or the FIFO would be refused
        // for lack of a reader. Resetting to -1 keeps later rows from closing the same number
        // again.
        if (fifoReader >= 0) ::close(fifoReader);
        fifoReader = -1;
    }
}

TEST(PrivateFile, WithoutCreateOnlyAnExistingFileOpens) {
    testsupport::TempDir dir;
    const std::string path = dir / "trace.txt";
    // The last argument turns creation off: a missing file gives -1, and the check below confirms
    // that none was made.
    EXPECT_EQ(platform::OpenPrivateFileForWrite(path, false, true, false), -1);
    EXPECT_FALSE(fs::exists(path));
    testsupport::WriteFile(path, "old");
    const int fd = platform::OpenPrivateFileForWrite(path, true, false, false);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFile(path), "");
    // The mode is narrowed to 0600 for a file that already existed, too.
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(PrivateFile, AppendKeepsWhatIsThere) {
    testsupport::TempDir dir;
    const std::string path = dir / "log.txt";
    testsupport::WriteFile(path, "first\n");
    const int fd = platform::OpenPrivateFileForWrite(path, false, true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::WriteAllFd(fd, "second\n", 7));
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFile(path), "first\nsecond\n");
}

TEST(ReplacingFile, DestinationChangesOnlyOnCommit) {
    testsupport::TempDir dir;
    const std::string dest = dir / "copy.bin";
    testsupport::WriteFile(dest, "earlier copy");
    {
        platform::ReplacingFile file;
        ASSERT_TRUE(file.Open(dest));
        EXPECT_TRUE(platform::WriteAllFd(file.fd(), "half", 4));
        // The bytes written so far are in the temporary file, so a reader of the destination still
        // sees the whole earlier copy.
        EXPECT_EQ(testsupport::ReadFile(dest), "earlier copy");
        // Dropped without a commit: the earlier copy stays, the temporary file goes.
    }
    EXPECT_EQ(testsupport::ReadFile(dest), "earlier copy");
    // The one entry is the destination itself.
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    platform::ReplacingFile file;
    ASSERT_TRUE(file.Open(dest));
    EXPECT_TRUE(platform::WriteAllFd(file.fd(), "new copy", 8));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(testsupport::ReadFile(dest), "new copy");
    EXPECT_EQ(modeOf(dest), 0600u);
    // Counted while file is still alive, so Commit itself must have left no temporary name; the
    // destructor has not run yet.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    EXPECT_FALSE(file.Commit());  // nothing open any more
}

TEST(ReplacingFile, ReplacesALinkInsteadOfWritingThroughIt) {
    testsupport::TempDir dir;
    const std::string target = dir / "elsewhere.txt", dest = dir / "copy.bin";
    testsupport::WriteFile(target, "not ours");
    fs::create_symlink(target, dest);
    platform::ReplacingFile file;
    ASSERT_TRUE(file.Open(dest));
    EXPECT_TRUE(platform::WriteAllFd(file.fd(), "phone data", 10));
    ASSERT_TRUE(file.Commit());
    // Commit puts a new file in the link's place. Writing through the link would have changed
    // target, which is checked below.
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(testsupport::ReadFile(dest), "phone data");
    EXPECT_EQ(testsupport::ReadFile(target), "not ours");

    platform::ReplacingFile nowhere;
    EXPECT_FALSE(nowhere.Open(dir / "no/such/folder/x"));
    // A path that ends in a slash has no file name to replace, so Open refuses it.
    EXPECT_FALSE(nowhere.Open(dir / "trailing/"));
    // A folder in the destination's place: the rename fails and nothing is left behind.
    fs::create_directory(dir / "taken");
    platform::ReplacingFile blocked;
    // Open succeeds because the destination is not touched before Commit, which is where the
    // folder gets in the way.
    ASSERT_TRUE(blocked.Open(dir / "taken"));
    EXPECT_FALSE(blocked.Commit());
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    // The three are elsewhere.txt, copy.bin and taken. The failed Commit has already removed its
    // temporary file, since blocked still exists at this point.
    EXPECT_EQ(entriesIn(dir.path()), 3u);
}

}  // namespace
