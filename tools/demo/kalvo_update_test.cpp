// Kalvo end to end: the program with its driver (the autopilot) and a small demo package appended
// clicks through the wizard and updates a simulated phone that runs in this test, on the offscreen
// platform, in a folder, port folder and runtime folder of its own. A phone of another
// customisation ends on the engine's message, untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "packaged_program.h"
#include "phonesim/phone.h"
#include "program_run.h"
#include "testsupport/test_env.h"
#include "update_phone.h"

namespace {

// A hang fails the test instead of blocking the run; a whole run takes seconds.
constexpr std::chrono::seconds kRunLimit{180};
constexpr const char* kSuccess = "The update was successful!";

struct Case {
    const char* name;
    bool otherPhone;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The lines the autopilot printed for the end page.
std::vector<std::string> EndPageLines(const std::string& output) {
    std::vector<std::string> lines;
    const size_t at = output.find("autopilot: end page:\n");
    if (at == std::string::npos) return lines;
    std::istringstream in(output.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("   | ", 0) == 0) lines.push_back(line.substr(5));
    return lines;
}

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

class KalvoUpdate : public testing::TestWithParam<Case> {};

TEST_P(KalvoUpdate, TheProgramClickedThroughUpdatesThePhoneOrEndsOnTheEnginesMessage) {
    const Case& c = GetParam();
    testsupport::TestEnv env;
    demo_test::ProgramEnvironment programEnvironment(env);
    // The program as it ships, with a small package of the kind it carries.
    std::optional<demo_test::PackagedProgram> program;
    ASSERT_NO_FATAL_FAILURE(demo_test::WritePackagedProgram(env, AUTOPILOT_PROGRAM, 8, program));
    const demopkg::DemoPackage& package = program->package;
    const std::string& work = program->work;
    // The engine logs only into a log that exists.
    testsupport::WriteFile(work + "/updateFU.log", "");

    phonesim::Phone phone;
    phone.setResetBehaviour(phonesim::Millis(300));
    phone.start();
    demo::PreparePhone(phone, package, c.otherPhone ? package.otherPhone : package.phone);
    const auto nvBefore = demo::NvSnapshot(phone, package);
    const phonesim::BuildId idBefore = phone.buildId();

    const std::string shots = env.dir() / "pages";
    const demo_test::ProgramRun run = demo_test::RunProgram(
        program->path, {"--pause-scale", "0.01", "--language", "140", "--shots", shots}, work, env.dir() / "out.txt",
        kRunLimit);
    ASSERT_FALSE(run.killed) << "still running after " << kRunLimit.count() << " s\n" << run.output;
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> endPage = EndPageLines(run.output);
    ASSERT_FALSE(endPage.empty()) << run.output;
    EXPECT_NE(testsupport::ReadFile(work + "/updateFU.log").find("Function: _BeforeExit(): DONE"), std::string::npos);

    if (!c.otherPhone) {
        EXPECT_TRUE(Holds(endPage, kSuccess)) << run.output;
        for (const char* page : {"page 2 ", "page 3 ", "page 5 ", "page 9 ", "page 10 ", "page 30 "})
            EXPECT_NE(run.output.find(std::string("autopilot: ") + page), std::string::npos) << page << "\n" << run.output;
        // A picture of each page it passed, the agreement among them, each path printed.
        for (const char* name : {"02_language", "02_agreement", "03_warning", "05_instructions", "09_version_change",
                                 "10_transfer", "30_end"}) {
            const std::string path = shots + "/" + name + ".png";
            EXPECT_EQ(testsupport::ReadFile(path).rfind("\x89PNG", 0), 0u) << path;
            EXPECT_NE(run.output.find("autopilot: picture " + path + "\n"), std::string::npos) << path;
        }
        const demo::NvCheck nv = demo::CheckNvItems(package, nvBefore, demo::NvSnapshot(phone, package), phone.nvWrites());
        EXPECT_TRUE(nv.changed.empty()) << nv.changed.front();
        EXPECT_TRUE(nv.notWrittenBack.empty()) << nv.notWrittenBack.front();
        EXPECT_TRUE(demo::ShowPhone(phone, package, nvBefore)) << run.output;
    } else {
        // The engine's message (lines 127-128), never the success text; nothing was written.
        EXPECT_TRUE(Holds(endPage, "You tried to download the wrong software.")) << run.output;
        EXPECT_FALSE(Holds(endPage, kSuccess)) << run.output;
        EXPECT_TRUE(phone.programmerRecord().images.empty());
        EXPECT_TRUE(phone.nvWrites().empty());
        EXPECT_TRUE(demo::CheckNvItems(package, nvBefore, demo::NvSnapshot(phone, package), {}).changed.empty());
        EXPECT_EQ(phone.buildId().modelText, idBefore.modelText);
        for (const demopkg::PhoneFile& f : package.unwantedFiles) EXPECT_TRUE(phone.efsExists(f.path)) << f.path;
    }
    phone.stop();
}

INSTANTIATE_TEST_SUITE_P(Kalvo, KalvoUpdate,
                         testing::Values(Case{"MatchingPhone", false}, Case{"PhoneOfAnotherCustomisation", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
