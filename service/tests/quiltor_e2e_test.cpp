// Quiltor end to end: the program with its driver (the autopilot) on the offscreen platform updates
// simulated phones that run in this test, with the service engine and the demo's customisation in
// its work folder. Two copies share the runtime and port folders; an unattended copy cleans up
// after itself and deletes its own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "phonesim/phone.h"
#include "program_run.h"
#include "service_phone.h"
#include "testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A hang fails the test instead of blocking the run; a whole run takes seconds.
constexpr std::chrono::seconds kRunLimit{120};
const std::vector<std::string> kPilotOptions = {"--pause-scale", "0.02", "--timeout", "100"};

Bytes FileBytes(const std::string& path) {
    const std::string text = testsupport::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// The demo's plain ini and script in folder, as a service station's work folder holds them.
void WriteCustomisationInto(const std::string& folder) {
    fs::create_directories(folder);
    std::string error;
    ASSERT_TRUE(demo::WriteCustomisation(folder, FileBytes(SERVICE_DEMO_SCRIPTS "/demo_customisation.Qsnv"),
                                         FileBytes(SERVICE_DEMO_SCRIPTS "/demo_customisation.py"), error))
        << error;
}

std::unique_ptr<phonesim::Phone> StartPhone(const testsupport::TestEnv& env, const std::string& imei) {
    phonesim::PhoneOptions options;
    options.portDir = env.portDir();
    auto phone = std::make_unique<phonesim::Phone>(options);
    demo::ServicePhoneIdentity identity;
    identity.imei = imei;
    demo::StartServicePhone(*phone, identity);
    return phone;
}

bool Printed(const demo_test::ProgramRun& run, const std::string& line) {
    return run.output.find("autopilot: " + line + "\n") != std::string::npos;
}

// The rest of the first line the copy printed after "autopilot: " and mark; empty when none.
std::string FirstAfter(const demo_test::ProgramRun& run, const std::string& mark) {
    const std::string line = "autopilot: " + mark;
    const size_t at = run.output.find(line);
    if (at == std::string::npos) return {};
    const size_t begin = at + line.size();
    return run.output.substr(begin, run.output.find('\n', begin) - begin);
}

std::vector<std::string> With(std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

TEST(QuiltorStations, TwoCopiesUnderAutoDownloadEachUpdateAPhone) {
    testsupport::TestEnv env;
    demo_test::ProgramEnvironment programEnvironment(env);
    const auto first = StartPhone(env, "354678901234564");
    const auto second = StartPhone(env, "354678901234572");
    const std::string works[2] = {env.dir() / "station1", env.dir() / "station2"};
    for (const std::string& work : works) ASSERT_NO_FATAL_FAILURE(WriteCustomisationInto(work));

    // Both copies search the phones (an empty COM text): a phone the other copy holds is busy.
    pid_t pids[2];
    for (int i = 0; i < 2; ++i)
        pids[i] = demo_test::StartProgram(AUTOPILOT_PROGRAM, With(kPilotOptions, {"--exit-after-update", "-AUTODOWNLOAD"}),
                                          works[i], works[i] + ".out");
    // One limit for both: waited for one after the other, each with its own, they could outlast the
    // test's time and be left running when the test is killed.
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    demo_test::ProgramRun runs[2];
    for (int i = 0; i < 2; ++i) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        // Zero would mean no limit.
        runs[i] = demo_test::FinishProgram(pids[i], works[i] + ".out", std::max(left, std::chrono::seconds(1)));
    }

    std::vector<std::string> titles;
    for (const demo_test::ProgramRun& run : runs) {
        ASSERT_FALSE(run.killed) << run.output;
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(Printed(run, "status Done, you can disconnect phone")) << run.output;
        EXPECT_TRUE(Printed(run, "line info: SW update completed successfully")) << run.output;
        EXPECT_TRUE(Printed(run, "the dialog ended with 1")) << run.output;
        // Its instance number follows " :" from the second copy on.
        titles.push_back(FirstAfter(run, "title "));
    }
    // Instances 1 and 2: the first copy's title has no number.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"3GDovrelFU ver.2.0.0 ", "3GDovrelFU ver.2.0.0  :2"}));
    EXPECT_TRUE(demo::ShowCustomisation(*first));
    EXPECT_TRUE(demo::ShowCustomisation(*second));
    // Each copy updated its own phone.
    EXPECT_NE(FirstAfter(runs[0], "line info: IMEI nr.: "), FirstAfter(runs[1], "line info: IMEI nr.: "));
    first->stop();
    second->stop();
}

TEST(QuiltorStations, AutoDestructionUpdatesCleansUpAndDeletesItself) {
    testsupport::TestEnv env;
    demo_test::ProgramEnvironment programEnvironment(env);
    const std::string imei = "354678901234564";
    const auto phone = StartPhone(env, imei);
    const std::string work = env.dir() / "station";
    const std::string outside = env.dir() / "outside";
    // The plain ini lies outside the work folder, found through a link in it: the engine names it,
    // the clean-up keeps it.
    ASSERT_NO_FATAL_FAILURE(WriteCustomisationInto(outside));
    fs::create_directories(work);
    fs::rename(outside + "/demo_customisation.Qzcs", work + "/demo_customisation.Qzcs");
    fs::create_symlink(outside + "/demo_customisation.Qsnv", work + "/demo_customisation.Qsnv");
    for (const std::string& name : {imei + ".qcn", std::string("updateFU.log"), std::string("BackupBRTList.log"),
                                   std::string("notes.txt")})
        testsupport::WriteFile(work + "/" + name, "x");
    const std::string program = work + "/quiltor_autopilot";
    fs::copy_file(AUTOPILOT_PROGRAM, program);

    const demo_test::ProgramRun run = demo_test::RunProgram(program, With(kPilotOptions, {"-AUTODESTRUCTION"}), work,
                                                            env.dir() / "out.txt", kRunLimit);
    ASSERT_FALSE(run.killed) << run.output;
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Printed(run, "line info: SW update completed successfully")) << run.output;
    EXPECT_TRUE(Printed(run, "line info: Closing ...")) << run.output;
    EXPECT_TRUE(demo::ShowCustomisation(*phone));

    for (const std::string& name : {std::string("demo_customisation.Qzcs"), imei + ".brt", imei + ".qcn",
                                   std::string("updateFU.log"), std::string("VANTEL_PYTHON0.log"),
                                   std::string("BackupBRTList.log"), std::string("quiltor_autopilot")})
        EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/" + name))) << name << "\n" << run.output;
    EXPECT_TRUE(fs::is_symlink(work + "/demo_customisation.Qsnv"));
    EXPECT_TRUE(fs::is_regular_file(outside + "/demo_customisation.Qsnv"));
    EXPECT_TRUE(fs::is_regular_file(work + "/notes.txt"));
    phone->stop();
}

}  // namespace
