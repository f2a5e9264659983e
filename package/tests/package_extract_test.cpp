// Handing parts over: files with progress, unsafe names, failed writes, in-memory delivery, and
// the mkpackage tool end to end.
#include "package_reader.h"
#include "package_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

using namespace pkgtest;

namespace {

class PackageExtract : public testing::Test {
protected:
    void SetUp() override {
        env_.writeSettings(SettingsText({DemoFingerprint()}));
        RecordCalls();
    }
    void TearDown() override {
        UCE_ClosePackage();
        UCE_SetCallback(nullptr);
    }
    std::string openBuilt(const mkpackage::PackageRecipe& recipe, const std::string& name = "pkg.ucc") {
        std::string err;
        auto b = mkpackage::BuildPackage(recipe, &err);
        EXPECT_TRUE(b) << err;
        const std::string p = env_.dir() / name;
        WriteBytes(p, *b);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UCE_OpenPackage(p.c_str()), recipe.kind);
        testing::internal::GetCapturedStdout();
        Calls().clear();
        return p;
    }
    size_t filesIn(const std::string& dir) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    testsupport::TestEnv env_;
};

TEST_F(PackageExtract, APartNamedLikeAPackageOfTheLongestNameCannotTakeThePrefix) {
    // 255 characters: the prefixed name would not fit the 256-byte name field with its NUL.
    const std::string longName(255, 'p');
    auto recipe = Recipe(5);
    recipe.parts = {{longName, 0, RandomBytes(100, 1)}, {"next.bin", 0, RandomBytes(100, 2)}};
    openBuilt(recipe, longName);
    const auto& parts = uce::PackageReader::Instance().header().parts;
    const uint32_t offset = parts[0].offset, size = parts[0].size, type = parts[0].type;
    ASSERT_NE(offset & 0xFF, 0u);  // so a stray NUL over its low byte shows
    EXPECT_EQ(UCE_Extract((env_.dir() / "out").c_str()), UCE_CannotCreateFile);
    // The entry's fields behind the name are untouched and no file was written.
    EXPECT_EQ(parts[0].offset, offset);
    EXPECT_EQ(parts[0].size, size);
    EXPECT_EQ(parts[0].type, type);
    EXPECT_STREQ(parts[0].name, longName.c_str());
    EXPECT_EQ(filesIn(env_.dir() / "out"), 0u);
}

TEST_F(PackageExtract, FilesWithTheirProgressProtocol) {
    // Parts: 40 % of the total in pieces, a small one, an uninstaller, one named like the package,
    // an empty one, and the types that are never handed over.
    const Bytes big = RandomBytes(40000, 1), small = RandomBytes(300, 2), rest = RandomBytes(59700 - 1000, 3);
    auto recipe = Recipe(5);
    recipe.parts = {{"big.bin", 0, big},           {"small.bin", 9, small},    {"setup.exe", 20, RandomBytes(1000, 4)},
                  {"pkg.ucc", 0, rest},           {"empty.bin", 0, {}},       {"s18", 18, small},
                  {"s31", 31, small},             {"s36", 36, small},         {"s102", 102, small}};
    openBuilt(recipe);
    const std::string out = env_.dir() / "work/sub";
    char cwd[4096], after[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(UCE_Extract(out.c_str()), UCE_EndOfExtracting);
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(cwd, after);

    const auto callsFor = [&](const std::string& name) {
        std::vector<Call> v;
        for (const auto& c : Calls())
            if (c.name == name) v.push_back(c);
        return v;
    };
    // T = 40000 + 300 + 1000 + 58700 + 0 + 3 * 300 (types 18/31/36 count, 102 does not) = 100900; C = 5045.
    const std::vector<Call> bigCalls = callsFor("big.bin");
    ASSERT_EQ(bigCalls.size(), 8u);  // 7 whole pieces and a short last one
    EXPECT_EQ(bigCalls[0].status, UCE_BeginOfExtracting);
    EXPECT_EQ(bigCalls[0].partPercent, 0);
    EXPECT_EQ(bigCalls[0].totalPercent, static_cast<int>(5045ull * 100 / 100900));
    for (size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(bigCalls[i].status, UCE_ExtractingInProgress);
        EXPECT_EQ(bigCalls[i].partPercent, static_cast<int>(i * 5045 * 100 / 40000));
    }
    EXPECT_EQ(bigCalls[7].status, UCE_EndOfExtracting);
    ASSERT_EQ(callsFor("small.bin").size(), 1u);
    EXPECT_EQ(callsFor("small.bin")[0].status, UCE_EndOfExtracting);
    EXPECT_EQ(callsFor("small.bin")[0].partPercent, 100);
    EXPECT_EQ(callsFor("small.bin")[0].type, 9);
    EXPECT_EQ(callsFor("Uninstall.exe").size(), 1u);
    EXPECT_FALSE(callsFor("_pkg.ucc").empty());
    EXPECT_EQ(Calls().back().totalPercent, 100 * (100900 - 900) / 100900);
    for (const char* skipped : {"s18", "s31", "s36", "s102", "setup.exe", "pkg.ucc"}) EXPECT_TRUE(callsFor(skipped).empty()) << skipped;
    // The uninstaller's entry reads as before; the renamed one keeps its new name.
    EXPECT_STREQ(uce::PackageReader::Instance().header().parts[2].name, "setup.exe");
    EXPECT_STREQ(uce::PackageReader::Instance().header().parts[3].name, "_pkg.ucc");

    WriteBytes(env_.dir() / "e-big", big);
    WriteBytes(env_.dir() / "e-rest", rest);
    EXPECT_EQ(Shell("cmp " + out + "/big.bin " + env_.dir() / "e-big"), 0);
    EXPECT_EQ(Shell("cmp " + out + "/_pkg.ucc " + env_.dir() / "e-rest"), 0);
    EXPECT_TRUE(std::filesystem::exists(out + "/Uninstall.exe"));
    EXPECT_EQ(std::filesystem::file_size(out + "/empty.bin"), 0u);
    EXPECT_EQ(filesIn(out), 5u);
}

TEST_F(PackageExtract, UnsafeNamesWriteNothing) {
    const std::vector<std::string> names = {"", ".", "..", "../evil", "/tmp/evil", "a/b", "a\\b", "tab\there", "del\x7f"};
    for (const std::string& bad : names) {
        auto recipe = Recipe(5);
        recipe.parts = {{"fine.bin", 0, RandomBytes(10, 1)}, {bad, 0, RandomBytes(10, 2)}};
        openBuilt(recipe);
        const std::string out = env_.dir() / "out";
        EXPECT_EQ(UCE_Extract(out.c_str()), UCE_CannotCreateFile) << bad;
        EXPECT_EQ(filesIn(out), 0u) << bad;
        EXPECT_FALSE(std::filesystem::exists(env_.dir() / "evil"));
        UCE_ClosePackage();
    }
}

TEST_F(PackageExtract, AFailedWriteLeavesNoPartialPart) {
    auto recipe = Recipe(5);
    recipe.parts = {{"ok.bin", 0, RandomBytes(100, 1)}, {"large.bin", 0, RandomBytes(200000, 2)}};
    openBuilt(recipe);
    const std::string out = env_.dir() / "out";
    // A file-size limit makes the large write fail part-way, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, lim{};
    getrlimit(RLIMIT_FSIZE, &old);
    lim = old;
    lim.rlim_cur = 50000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int rc = UCE_Extract(out.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(rc, UCE_CannotWriteFile);
    EXPECT_TRUE(std::filesystem::exists(out + "/ok.bin"));
    EXPECT_FALSE(std::filesystem::exists(out + "/large.bin"));
    EXPECT_EQ(filesIn(out), 1u);  // no temporary file left either
}

TEST_F(PackageExtract, TinyPackagesAndSingleParts) {
    // A progress total under 20 bytes gives a piece size of 0: each part goes whole.
    auto recipe = Recipe(1);
    recipe.parts = {{"a", 0, RandomBytes(7, 1)}, {"b", 0, RandomBytes(9, 2)}};
    openBuilt(recipe);
    EXPECT_EQ(UCE_Extract((env_.dir() / "o").c_str()), UCE_EndOfExtracting);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1].partPercent, 100);
    EXPECT_EQ(Calls()[1].totalPercent, 100);
    UCE_ClosePackage();
    // In memory, one entry only: its total is 100 (no division by zero).
    for (int kind : {7, 4}) {
        auto one = Recipe(kind);
        one.parts = {{"only.bin", 0, RandomBytes(64, 3)}};
        if (kind == 4) one.parts.clear();  // the key text is the one entry
        openBuilt(one);
        Calls().clear();
        const int rc = UCE_Extract(nullptr);
        if (kind == 7) {
            EXPECT_EQ(rc, UCE_ExtractingToMemory);
            ASSERT_EQ(Calls().size(), 1u);
            EXPECT_EQ(Calls()[0].totalPercent, 100);
        } else {
            EXPECT_TRUE(Calls().empty());  // the key text is never handed over
        }
        UCE_ClosePackage();
    }
}

TEST_F(PackageExtract, APartOfWholePiecesEndsOnStatusOne) {
    // One part of 2,000 bytes: T = 2,000, C = 100, twenty whole pieces. No piece is short, so none
    // is reported with status 2, and the extraction ends on status 1.
    auto recipe = Recipe(5);
    recipe.parts = {{"whole.bin", 0, RandomBytes(2000, 1)}};
    openBuilt(recipe);
    EXPECT_EQ(UCE_Extract((env_.dir() / "o").c_str()), UCE_ExtractingInProgress);
    ASSERT_EQ(Calls().size(), 20u);
    EXPECT_EQ(Calls()[0].status, UCE_BeginOfExtracting);
    for (size_t i = 1; i < Calls().size(); ++i) {
        EXPECT_EQ(Calls()[i].status, UCE_ExtractingInProgress) << i;
        EXPECT_EQ(Calls()[i].partPercent, static_cast<int>(i * 5)) << i;
        EXPECT_EQ(Calls()[i].totalPercent, static_cast<int>((i + 1) * 5)) << i;
    }
    EXPECT_EQ(ReadBytes(env_.dir() / "o/whole.bin"), recipe.parts[0].bytes);
}

TEST_F(PackageExtract, AProgressTotalOfZeroCountsByTableIndex) {
    // Empty parts only: nothing to count bytes against, so the total goes by index x 100 / count.
    auto recipe = Recipe(5);
    recipe.parts = {{"a", 0, {}}, {"b", 0, {}}, {"c", 0, {}}};
    openBuilt(recipe);
    EXPECT_EQ(UCE_Extract((env_.dir() / "o").c_str()), UCE_EndOfExtracting);
    ASSERT_EQ(Calls().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Calls()[i].status, UCE_EndOfExtracting);
        EXPECT_EQ(Calls()[i].partPercent, 100);
        EXPECT_EQ(Calls()[i].totalPercent, static_cast<int>(i * 100 / 3));
        EXPECT_EQ(std::filesystem::file_size(env_.dir() / ("o/" + recipe.parts[i].name)), 0u);
    }
}

TEST_F(PackageExtract, TotalPercentNeverPassesAHundred) {
    // An enciphered package's progress total leaves out the key text twice, so the bytes written
    // of a small one outgrow it; the total still tops out at 100.
    auto recipe = Recipe(6);
    recipe.parts = {{"a.bin", 0, RandomBytes(1000, 1)}, {"b.bin", 0, RandomBytes(500, 2)}};
    openBuilt(recipe);
    EXPECT_EQ(UCE_Extract((env_.dir() / "o").c_str()), UCE_EndOfExtracting);
    ASSERT_FALSE(Calls().empty());
    for (size_t i = 1; i < Calls().size(); ++i) {
        EXPECT_GE(Calls()[i].totalPercent, Calls()[i - 1].totalPercent) << i;
        EXPECT_LE(Calls()[i].totalPercent, 100) << i;
    }
    EXPECT_EQ(Calls().back().totalPercent, 100);
}

TEST_F(PackageExtract, InMemoryPercentagesFollowTheTableIndex) {
    auto recipe = Recipe(8);
    recipe.parts = {{"x", 31, RandomBytes(10, 1)}, {"a", 0, RandomBytes(10, 2)}, {"b", 0, RandomBytes(10, 3)}};
    openBuilt(recipe);  // four entries with the key text
    EXPECT_EQ(UCE_Extract(nullptr), UCE_ExtractingToMemory);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0].totalPercent, 33);
    EXPECT_EQ(Calls()[1].totalPercent, 66);  // stays below 100: the key text comes last
    EXPECT_TRUE(DeliveredInMemory(1, recipe.parts[2].bytes));
}

TEST_F(PackageExtract, MakePath) {
    EXPECT_EQ(UCE_MakePath((env_.dir() / "a/b/c").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(env_.dir() / "a/b/c"));
    WriteBytes(env_.dir() / "file", {1});
    EXPECT_EQ(UCE_MakePath((env_.dir() / "file/x").c_str()), -1);
    EXPECT_EQ(UCE_GetStatus(), UCE_CannotCreateDirectoryPath);
    auto recipe = Recipe(5);
    recipe.parts = {{"a", 0, RandomBytes(10, 1)}};
    openBuilt(recipe);
    EXPECT_EQ(UCE_Extract((env_.dir() / "file/x").c_str()), UCE_ErrorCreatingDirectory);
}

TEST_F(PackageExtract, ToolAppendsAPackageToAProgramThatStillRuns) {
    const std::string tool = MKPACKAGE_TOOL;
    const Bytes a = RandomBytes(123457, 1), b = RandomBytes(999, 2);
    WriteBytes(env_.dir() / "amss.mbn", a);
    WriteBytes(env_.dir() / "efs.zip", b);
    testsupport::WriteFile(env_.dir() / "ops.txt", "1 backup NV\n\n7 download\n");
    std::filesystem::copy_file("/bin/true", env_.dir() / "prog");
    for (int kind : {6, 8}) {
        const std::string out = env_.dir() / ("updater" + std::to_string(kind));
        ASSERT_EQ(Shell(tool + " build --kind " + std::to_string(kind) + " -o " + out + " --executable " + env_.dir() / "prog" +
                        " --part " + env_.dir() / "amss.mbn" + " --part " + env_.dir() / "efs.zip:12:efs_image.zip" +
                        " --ops " + env_.dir() / "ops.txt" + " --version 'KV 2.0'"),
                  0);
        EXPECT_EQ(Shell(out), 0);  // the program itself is untouched
        testing::internal::CaptureStdout();
        ASSERT_EQ(UCE_OpenPackage(out.c_str()), kind);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("successfull"), std::string::npos);
        UCE_OperationEntry ops[32];
        ASSERT_EQ(UCE_GetOperationList(ops), UCE_OperationListRead);
        EXPECT_EQ(ops[0].code, 1u);
        EXPECT_STREQ(ops[0].text, "backup NV");
        EXPECT_EQ(ops[1].code, 7u);
        const std::string dir = env_.dir() / std::string("x").append(std::to_string(kind));
        Calls().clear();
        UCE_Extract(dir.c_str());
        if (kind == 6) {
            EXPECT_EQ(Shell("cmp " + dir + "/amss.mbn " + env_.dir() / "amss.mbn"), 0);
            EXPECT_EQ(Shell("cmp " + dir + "/efs_image.zip " + env_.dir() / "efs.zip"), 0);
        } else {
            ASSERT_EQ(Calls().size(), 2u);
            EXPECT_EQ(Calls()[1].name, "efs_image.zip");
            EXPECT_EQ(Calls()[1].type, 12);
            EXPECT_TRUE(DeliveredInMemory(0, a));
        }
        UCE_ClosePackage();
    }
    EXPECT_NE(Shell(tool + " build --kind 9 -o " + env_.dir() / "x 2>/dev/null"), 0);
    std::string usage;
    EXPECT_EQ(Shell(tool + " --help", &usage), 0);
    EXPECT_NE(usage.find("--executable"), std::string::npos);
}

}  // namespace
