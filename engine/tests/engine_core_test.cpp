#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine.h"
#include "engine/engine_factory.h"
#include "engine_rig.h"

namespace {

using enginetest::EngineRig;
using enginetest::Reports;
namespace fs = std::filesystem;

long long FixedTime() { return 1700000000; }  // 11/14/23 22:13:20 UTC

TEST(EngineInterface, CallOrderAndPlaceholders) {
    EngineRig rig;  // its folders; the C interface makes engines of its own
    rig.engine.reset();
    engine::ResetState();
    Reports::Get().Clear();
    Engine_BeforeExit();  // nothing to do before any engine exists
    EXPECT_EQ(engine::CurrentEngine(), nullptr);
    EXPECT_EQ(Engine_Update(), -1);
    EXPECT_EQ(engine::CurrentEngine(), nullptr);

    // The port query as the first call makes the engine, with no callback: messages are kept only.
    char ports[32] = {};
    int count = -1;
    EXPECT_EQ(Engine_GetAvailablePorts(ports, &count), 0);
    ASSERT_NE(engine::CurrentEngine(), nullptr);
    engine::ReportMessage(engine::msg::kNoPhone);
    EXPECT_TRUE(Reports::Get().All().empty());
    {
        std::lock_guard lock(engine::State().mutex);
        EXPECT_EQ(engine::State().code, 801);
        EXPECT_EQ(engine::State().text, "No phone connected");
    }
    Engine_SetCallBack(&Reports::Callback);
    engine::ReportStatus(engine::kMessage, 910, "Initialization ...");
    ASSERT_EQ(Reports::Get().Codes(), std::vector<int>{910});

    EXPECT_EQ(Engine_UpdateDeveloper(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                     25, 26, 27),
              -1);
    EXPECT_EQ(Engine_CheckSWVersion(7), -1);
    EXPECT_EQ(Engine_NVItemBackupRestore(1, 2, 3, 4), -1);
    const std::string log = rig.Log();
    for (const char* line : {"Function: _UpdateDeveloper(): ZONK", "Function: _CheckSWVersion(): ZONK",
                             "Function: _NVItemBackupRestore(): ZONK", "Function: _SetCallBack(): DONE"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    Engine_BeforeExit();
    EXPECT_EQ(engine::CurrentEngine(), nullptr);
    EXPECT_NE(rig.Log().find("Function: _BeforeExit(): DONE"), std::string::npos);
    // A later call makes a new engine.
    Engine_SetCallBack(&Reports::Callback);
    EXPECT_NE(engine::CurrentEngine(), nullptr);
    Engine_BeforeExit();
}

TEST(EngineInterface, FactoryMakesTheProgramsEngine) {
    EngineRig rig;
    static bool made = false;
    engine::SetEngineFactory([]() -> std::unique_ptr<engine::CUpdateEngine> {
        made = true;
        return std::make_unique<engine::CUpdateEngine>(engine::EngineProfile::Service());
    });
    Engine_SetCallBack(&Reports::Callback);
    ASSERT_NE(engine::CurrentEngine(), nullptr);
    EXPECT_TRUE(made);
    EXPECT_EQ(engine::CurrentEngine()->Profile().versionText, "2.0.6.0");
    Engine_BeforeExit();
    engine::SetEngineFactory(nullptr);
    Engine_SetCallBack(&Reports::Callback);
    EXPECT_EQ(engine::CurrentEngine()->Profile().versionText, "2.0.8.3");
    Engine_BeforeExit();
}

TEST(EngineLog, WrittenOnlyIntoAnExistingLogUnlessTheProfileCreatesIt) {
    engine::SetLogClock(&FixedTime);
    {
        EngineRig rig(engine::EngineProfile::EndUser(), false);
        engine::WriteLog("Function: Test() ...");
        EXPECT_FALSE(fs::exists(rig.path("updateFU.log")));
    }
    {
        setenv("TZ", "UTC", 1);
        tzset();
        EngineRig rig;
        engine::WriteLog("Function: Test() ...");
        const std::string log = rig.Log();
        // The first lines of a run: an empty line pair, the work directory and the version.
        const std::string first = "11/14/23 22:13:20 \n\n\n11/14/23 22:13:20 " + fs::current_path().string() +
                                  "\n11/14/23 22:13:20 2.0.8.3\n";
        EXPECT_NE(log.find(first), std::string::npos) << log;
        EXPECT_NE(log.find("11/14/23 22:13:20 Function: Test() ...\n"), std::string::npos);
    }
    {
        EngineRig rig(engine::EngineProfile::Service(), false);
        engine::WriteLog("line");
        ASSERT_TRUE(fs::exists(rig.path("updateFU.log")));
        struct stat st {};
        ASSERT_EQ(::stat(rig.path("updateFU.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        // A link in the log's place is never written through, nor is a FIFO waited on.
        EngineRig rig(engine::EngineProfile::Service(), false);
        fs::remove(rig.path("updateFU.log"));
        testsupport::WriteFile(rig.path("target"), "");
        fs::create_symlink(rig.path("target"), rig.path("updateFU.log"));
        engine::WriteLog("line");
        EXPECT_EQ(testsupport::ReadFile(rig.path("target")), "");
        fs::remove(rig.path("updateFU.log"));
        ASSERT_EQ(::mkfifo(rig.path("updateFU.log").c_str(), 0600), 0);
        engine::WriteLog("line");
    }
    engine::SetLogClock(nullptr);
}

TEST(EngineExit, DeleteFilesRemovesExactlyTheExtractedFiles) {
    EngineRig rig;
    const std::vector<std::pair<uint32_t, std::string>> extracted = {
        {9, "amss.mbn"}, {25, "template1.qcn"}, {12, "efs.Qzefs"}, {101, "nprg6275.hex"}, {77, "odd.bin"}};
    for (const auto& [type, name] : extracted) testsupport::WriteFile(rig.path(name), "x");
    for (const char* keep : {"12345678901234.brt", "mine.txt"}) testsupport::WriteFile(rig.path(keep), "keep");
    fs::create_directory(rig.path("outside"));
    testsupport::WriteFile(rig.path("outside/victim"), "keep");
    {
        std::lock_guard lock(engine::State().mutex);
        engine::State().packageKind = 6;
        for (const auto& [type, name] : extracted) engine::State().parts.push_back({"", name, nullptr, type, 0});
        // Names no extraction gives: never joined to the work directory.
        engine::State().parts.push_back({"", "../outside/victim", nullptr, 1, 0});
        engine::State().parts.push_back({"", rig.path("outside/victim"), nullptr, 2, 0});
    }
    rig.engine->uceResult = 0;
    rig.engine->_BeforeExit();

    EXPECT_FALSE(fs::exists(rig.path("amss.mbn")));
    EXPECT_FALSE(fs::exists(rig.path("efs.Qzefs")));
    EXPECT_FALSE(fs::exists(rig.path("nprg6275.hex")));
    EXPECT_TRUE(fs::exists(rig.path("template1.qcn")));  // the QCN template stays
    EXPECT_TRUE(fs::exists(rig.path("odd.bin")));        // an unknown type is only logged
    EXPECT_TRUE(fs::exists(rig.path("12345678901234.brt")));
    EXPECT_TRUE(fs::exists(rig.path("mine.txt")));
    EXPECT_TRUE(fs::exists(rig.path("outside/victim")));
    const std::string log = rig.Log();
    for (const char* line : {"\tFunction: DeleteFiles(): amss\n", "\tFunction: DeleteFiles(): qcn_template\n",
                             "\tFunction: DeleteFiles(): efs\n", "\tFunction: DeleteFiles(): default\n",
                             "Function: DeleteFiles(): DONE\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(EngineExit, PackagesKeptInMemoryDeleteNothing) {
    EngineRig rig;
    testsupport::WriteFile(rig.path("amss.mbn"), "x");
    {
        std::lock_guard lock(engine::State().mutex);
        engine::State().packageKind = 8;
        engine::State().parts.push_back({"", "amss.mbn", nullptr, 9, 0});
    }
    rig.engine->uceResult = 0;
    rig.engine->_BeforeExit();
    EXPECT_TRUE(fs::exists(rig.path("amss.mbn")));
    EXPECT_EQ(rig.Log().find("DeleteFiles"), std::string::npos);
}

}  // namespace

namespace {

TEST(EngineExit, ReleasesThePortsOfTheHeldPhone) {
    enginetest::PhoneEngineRig rig;
    ASSERT_NE(rig.engine->diagHandle, nullptr);
    const auto com = static_cast<uint16_t>(rig.engine->comPort);
    rig.engine->modemHandle = QLIB_ConnectServer(static_cast<uint16_t>(rig.phone.comNumber(phonesim::Port::Modem)));
    ASSERT_NE(rig.engine->modemHandle, nullptr);
    rig.pauses = {};
    rig.engine->_BeforeExit();
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_FALSE(rig.engine->phoneConnected);
    EXPECT_EQ(rig.pauses.total, std::chrono::milliseconds(400));
    // Both ports are free for the next user.
    ResourceContext again = KLIB_OpenPort(com);
    EXPECT_NE(again, nullptr);
    KLIB_ClosePort(again);
    // The callback is gone: later reports reach nobody.
    enginetest::Reports::Get().Clear();
    engine::ReportMessage(engine::msg::kNoPhone);
    EXPECT_TRUE(enginetest::Reports::Get().All().empty());
}

}  // namespace
