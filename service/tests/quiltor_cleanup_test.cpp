// The unattended station's clean-up against a hostile work folder: what would be deleted, what the
// deletion really removes, and the table of paths the file search fills.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quiltor/auto_destruction.h"
#include "testsupport/test_env.h"

namespace quiltor {
namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Real(const std::string& path) {
    char buffer[4096];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// A work folder with an outside neighbour and the kinds of names an attacker could leave in it.
class CleanupTest : public ::testing::Test {
protected:
    CleanupTest() {
        for (const std::string& folder : {work, out, work + "/sub", work + "/dir"}) ::mkdir(folder.c_str(), 0700);
        for (const std::string& file : {work + "/a.bin", work + "/sub/c.bin", out + "/b.bin", out + "/c.bin"})
            testsupport::WriteFile(file, "x");
        EXPECT_EQ(::symlink((out + "/b.bin").c_str(), (work + "/link").c_str()), 0);
        EXPECT_EQ(::symlink(out.c_str(), (work + "/linkdir").c_str()), 0);
        EXPECT_EQ(::mkfifo((work + "/fifo").c_str(), 0600), 0);
    }
    std::string In(const std::string& name) const { return Real(work) + "/" + name; }

    testsupport::TestEnv env;
    const std::string work = env.dir() / "work";
    const std::string out = env.dir() / "out";
};

TEST_F(CleanupTest, OnlyRegularFilesInsideTheWorkFolder) {
    const std::vector<std::string> stored = {
        "a.bin",          work + "/a.bin",  "sub/../a.bin",     // one file three times
        out + "/b.bin",   "../out/b.bin",   "linkdir/b.bin",    // outside, directly or through a link
        "link",           "fifo",           "dir",              // a link, a FIFO, a folder
        "missing.bin",    "",               "sub/c.bin",
    };
    EXPECT_EQ(StoredFilesToDelete(work, stored, ""), (std::vector<std::string>{In("a.bin"), In("sub/c.bin")}));
    // The work folder named through a link is the same folder.
    EXPECT_EQ(::symlink(work.c_str(), (env.dir() / "worklink").c_str()), 0);
    EXPECT_EQ(StoredFilesToDelete(env.dir() / "worklink", {"a.bin"}, ""), std::vector<std::string>{In("a.bin")});
    // Without a work folder nothing lies inside it.
    EXPECT_TRUE(StoredFilesToDelete("", stored, "").empty());

    const auto files = StoredFilesToDelete(work, stored, "");
    EXPECT_EQ(DeleteCleanupFiles(files), 2);
    EXPECT_FALSE(Exists(work + "/a.bin"));
    EXPECT_FALSE(Exists(work + "/sub/c.bin"));
    for (const std::string& kept : {out + "/b.bin", work + "/link", work + "/fifo", work + "/dir"})
        EXPECT_TRUE(Exists(kept)) << kept;
    EXPECT_EQ(DeleteCleanupFiles(files), 0);  // gone meanwhile: skipped silently
}

TEST_F(CleanupTest, ImeiNamesOnlyFromFifteenOrSixteenHexDigits) {
    const std::pair<std::string, bool> imeis[] = {
        {"356938035643809", true},   {"0123456789ABCDEF", true}, {"0123456789abcdef", true},
        {"", false},                 {"35693803564380", false},  {"35693803564380912", false},
        {"../../x", false},          {"35693803564380/", false}, {"35693803564380G", false},
    };
    for (const auto& [imei, named] : imeis) {
        SCOPED_TRACE(imei);
        // Where the name stays in the work folder, the file exists; the IMEI's form alone decides.
        if (imei.find('/') == std::string::npos) {
            testsupport::WriteFile(work + "/" + imei + ".brt", "x");
            testsupport::WriteFile(work + "/" + imei + ".qcn", "x");
        }
        const auto files = StoredFilesToDelete(work, {}, imei);
        const std::vector<std::string> backups = {In(imei + ".brt"), In(imei + ".qcn")};
        EXPECT_EQ(files, named ? backups : std::vector<std::string>{});
    }
    // An IMEI backup made a link to an outside file is kept like any link.
    const std::string imei = "356938035643801";
    EXPECT_EQ(::symlink((out + "/b.bin").c_str(), (work + "/" + imei + ".brt").c_str()), 0);
    EXPECT_TRUE(StoredFilesToDelete(work, {}, imei).empty());
}

TEST_F(CleanupTest, ExitSetIsTheProgramAndTheLogs) {
    const std::string program = env.dir() / "Quiltor";
    testsupport::WriteFile(program, "program copy");
    for (const char* name : kExitLogNames) testsupport::WriteFile(work + "/" + name, "log");
    std::vector<std::string> logs;
    for (const char* name : kExitLogNames) logs.push_back(In(name));

    std::vector<std::string> all = {Real(program)};
    all.insert(all.end(), logs.begin(), logs.end());
    EXPECT_EQ(ExitFilesToDelete(work, program), all);
    EXPECT_EQ(ExitFilesToDelete(work, ""), logs);  // no program given: not deleted
    EXPECT_EQ(::symlink(program.c_str(), (env.dir() / "Quiltor-link").c_str()), 0);
    EXPECT_EQ(ExitFilesToDelete(work, env.dir() / "Quiltor-link"), logs);
    EXPECT_EQ(::mkfifo((env.dir() / "fifo-program").c_str(), 0600), 0);
    EXPECT_EQ(ExitFilesToDelete(work, env.dir() / "fifo-program"), logs);

    // A log made a link to an outside file stays, and so does its target.
    ASSERT_EQ(::unlink((work + "/updateFU.log").c_str()), 0);
    EXPECT_EQ(::symlink((out + "/b.bin").c_str(), (work + "/updateFU.log").c_str()), 0);
    const auto files = ExitFilesToDelete(work, program);
    EXPECT_EQ(files.size(), all.size() - 1);
    EXPECT_EQ(DeleteCleanupFiles(files), static_cast<int>(all.size() - 1));
    EXPECT_FALSE(Exists(program));
    EXPECT_TRUE(Exists(work + "/updateFU.log"));
    EXPECT_TRUE(Exists(out + "/b.bin"));
}

TEST_F(CleanupTest, AFolderSwappedForALinkAfterwardsLeadsNowhere) {
    const auto files = StoredFilesToDelete(work, {"sub/c.bin"}, "");
    ASSERT_EQ(files, std::vector<std::string>{In("sub/c.bin")});
    ASSERT_EQ(::rename((work + "/sub").c_str(), (work + "/sub-moved").c_str()), 0);
    ASSERT_EQ(::symlink(out.c_str(), (work + "/sub").c_str()), 0);
    EXPECT_EQ(DeleteCleanupFiles(files), 0);
    EXPECT_TRUE(Exists(out + "/c.bin"));
    EXPECT_TRUE(Exists(work + "/sub-moved/c.bin"));
    EXPECT_EQ(DeleteCleanupFiles({"relative/c.bin", work + "/sub-moved/../sub-moved/c.bin"}), 0);
}

TEST(PathTable, KeepsEachPathOnceAndAtMostSixtyFour) {
    PathTable table;
    EXPECT_TRUE(table.Add("p0"));
    EXPECT_FALSE(table.Add("p0"));
    EXPECT_FALSE(table.Add(""));
    // A path of 1,023 bytes fits; a longer one is refused, never cut into another file's name.
    const std::string longPath = std::string(1023, 'L');
    EXPECT_TRUE(table.Add(longPath));
    EXPECT_FALSE(table.Add(longPath + "x"));
    EXPECT_EQ(table.Paths()[1], longPath);
    for (int i = 2; i < 70; ++i) table.Add(std::string("p").append(std::to_string(i)));
    ASSERT_EQ(table.Paths().size(), kPathTableSize);
    EXPECT_EQ(table.Paths().back(), "p63");
    EXPECT_FALSE(table.Add("p99"));
    table.Clear();
    EXPECT_TRUE(table.Paths().empty());
}

}  // namespace
}  // namespace quiltor
