// The demo's main job end to end: the demo program with the demo package appended updates a
// simulated phone through the engine, in a folder and port folder of its own, and says that the
// phone holds what the package carries; a phone of another customisation is refused untouched.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "packaged_program.h"
#include "program_run.h"
#include "testsupport/test_env.h"

namespace {

struct Case {
    const char* name;
    int kind;
    bool otherPhone;
    int status;
    std::vector<std::string> said;     // lines (or pieces of lines) of the output
    std::vector<std::string> notSaid;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The demo program with the demo package of kind appended, as "Kalvo" in the test's folder, run
// with --update in the work folder "work" beside it, which setUp is given first.
void RunUpdate(const testsupport::TestEnv& env, int kind, bool otherPhone, demo_test::ProgramRun& run,
               const std::function<void(const std::string&)>& setUp = {}) {
    std::optional<demo_test::PackagedProgram> program;
    ASSERT_NO_FATAL_FAILURE(demo_test::WritePackagedProgram(env, DEMO_PROGRAM, kind, program));
    if (setUp) setUp(program->work);

    // Short pauses: the steps are the same, the waiting less.
    std::vector<std::string> args = {"--update", "--pause-scale", "0.01"};
    const std::vector<std::string> options = demo_test::PackageOptions(kind);
    args.insert(args.end(), options.begin(), options.end());
    if (otherPhone) args.push_back("--other-phone");
    run = demo_test::RunProgram(program->path, args, program->work, env.dir() / "out.txt");
}

class WholeUpdate : public testing::TestWithParam<Case> {};

TEST_P(WholeUpdate, TheDemoProgramUpdatesThePhoneFromItsOwnPackage) {
    const Case& c = GetParam();
    testsupport::TestEnv env;
    demo_test::ProgramRun run;
    ASSERT_NO_FATAL_FAILURE(RunUpdate(env, c.kind, c.otherPhone, run));
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const std::string& line : c.said) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    for (const std::string& line : c.notSaid) EXPECT_EQ(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    EXPECT_NE(testsupport::ReadFile(env.dir() / "work/updateFU.log").find("Function: _BeforeExit(): DONE"), std::string::npos);
}

const std::vector<std::string> kUpdated = {
    "Engine_Update: 0",
    "932  Downloading software: SUCCESSFUL",
    "image type  5 amss.mbn",
    "image type  9 KALVO_EU01_GEN_0007.qvcefs",
    "the phone runs the package's software: its model string is the package's version record",
    "NV items of the backup list (one an array of 3 elements) byte-exact as before the update",
    "the restore wrote each of them back with its bytes",
    "/ringtones/kalvo.mid",
    "/brew/oldgame/                 deleted, as the unwanted list says",
    "/user/photos/img_0001.jpg      the user's file, kept as it was",
    "lines of ",
    "-> done\n",
};
const std::vector<std::string> kNothingWrong = {"DIFFERS",         "MISSING",          "STILL THERE", "LOST OR CHANGED",
                                                "NOT as before", "NOT WRITTEN BACK", "FAILED"};

std::vector<std::string> With(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, WholeUpdate,
    testing::Values(
        Case{"EncipheredInMemory", 8, false, 0, kUpdated, kNothingWrong},
        Case{"PlainExtractedToFiles", 5, false, 0,
             With(kUpdated, {"the part files the engine extracted into the work folder are removed again"}), kNothingWrong},
        Case{"PhoneOfAnotherCustomisation", 8, true, 1,
             {"836  Your new software customization does not match to your phone", "Engine_Initialization: -1",
              "image type  5 amss.mbn", "MISSING", "the model string DIFFERS from the package's version record",
              "byte-exact as before the update", "was NOT WRITTEN BACK by the restore", "STILL THERE",
              "FAILED: the update did not succeed"},
             {"Engine_Update", "932 ", "the restore wrote", "-> done"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A link at the engine's log in the work folder is not followed: the demo stops before the
// update, and the file the link names stays as it was.
TEST(WholeUpdateLog, ALinkAtTheEnginesLogIsRefused) {
    testsupport::TestEnv env;
    const std::string victim = env.dir() / "victim";
    testsupport::WriteFile(victim, "keep");
    demo_test::ProgramRun run;
    ASSERT_NO_FATAL_FAILURE(RunUpdate(env, 8, false, run, [&victim](const std::string& folder) {
        ASSERT_EQ(::symlink(victim.c_str(), (folder + "/updateFU.log").c_str()), 0);
    }));
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("FAILED: cannot create updateFU.log in the work folder\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Engine_Initialization"), std::string::npos) << run.output;
    EXPECT_EQ(testsupport::ReadFile(victim), "keep");
}

}  // namespace
