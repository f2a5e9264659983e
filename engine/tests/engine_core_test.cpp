/*
 * Checks the engine's life from the first call to exit: how the C interface makes and drops the
 * current engine, how the log file is chosen and written, and which extracted files and ports are
 * released at the end. The rigs supply a work directory, usually with a log in it, and the tests
 * read results from that log, from the recorded reports and from the disk. The current engine, its
 * factory, the log clock and the shared state are process-wide, so tests put back what they
 * replace and fill the state under its lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "engine/engine_factory.h"
#include "engine_rig.h"

namespace {

using enginetest::EngineRig;
using enginetest::Reports;
namespace fs = std::filesystem;

// A constant clock lets the log test compare whole lines, time stamps included.
long long FixedTime() { return 1700000000; }  // 11/14/23 22:13:20 UTC

TEST(EngineInterface, CallOrderAndPlaceholders) {
    EngineRig rig;  // its folders; the C interface makes engines of its own
    // Drops the rig's own engine, so that the checks for "no engine" below start from nothing.
    rig.engine.reset();
    engine::ResetState();
    Reports::Get().Clear();
    Engine_BeforeExit();  // nothing to do before any engine exists
    EXPECT_EQ(engine::CurrentEngine(), nullptr);
    // An update without an engine fails and does not create one, unlike the port query further
    // down.
    EXPECT_EQ(Engine_Update(), -1);
    EXPECT_EQ(engine::CurrentEngine(), nullptr);

    // The port query as the first call makes the engine, with no callback: messages are kept only.
    char ports[32] = {};
    int count = -1;
    EXPECT_EQ(Engine_GetAvailablePorts(ports, &count), 0);
    ASSERT_NE(engine::CurrentEngine(), nullptr);
    engine::ReportMessage(engine::msg::kNoPhone);
    // The message went to the shared state but to no callback, so the recorder stays empty while
    // code and text can be read below.
    EXPECT_TRUE(Reports::Get().All().empty());
    {
        std::lock_guard lock(engine::State().mutex);
        EXPECT_EQ(engine::State().code, 801);
        EXPECT_EQ(engine::State().text, "No phone connected");
    }
    Engine_SetCallBack(&Reports::Callback);
    engine::ReportStatus(engine::kMessage, 910, "Initialization ...");
    // Only 910 arrives: the 801 kept earlier is not sent again when a callback is set.
    ASSERT_EQ(Reports::Get().Codes(), std::vector<int>{910});

    // These calls do no work whatever their arguments are: they return -1 and leave a line in the
    // log. Since -1 is also the answer when no engine exists, the log lines are what proves the
    // engine was reached.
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
    Engine_Initialization(0);
    EXPECT_NE(engine::CurrentEngine(), nullptr);
    Engine_BeforeExit();
    EXPECT_EQ(engine::CurrentEngine(), nullptr);
    Engine_SetCallBack(&Reports::Callback);
    EXPECT_NE(engine::CurrentEngine(), nullptr);
    Engine_BeforeExit();
}

TEST(EngineInterface, FactoryMakesTheProgramsEngine) {
    EngineRig rig;
    // Static, so that the lambda can set it without capturing anything.
    static bool made = false;
    engine::SetEngineFactory([]() -> std::unique_ptr<engine::CUpdateEngine> {
        made = true;
        return std::make_unique<engine::CUpdateEngine>(engine::EngineProfile::Service());
    });
    Engine_SetCallBack(&Reports::Callback);
    ASSERT_NE(engine::CurrentEngine(), nullptr);
    EXPECT_TRUE(made);
    EXPECT_EQ(engine::CurrentEngine()->Profile().versionText, "2.0.6.0");
    // The engine must go before the factory is changed, because a factory is asked only when a new
    // engine is needed.
    Engine_BeforeExit();
    // A null factory brings back the built-in choice, seen in the other version text below.
    // Without this, later tests in the process would get the service engine.
    engine::SetEngineFactory(nullptr);
    Engine_SetCallBack(&Reports::Callback);
    EXPECT_EQ(engine::CurrentEngine()->Profile().versionText, "2.0.8.3");
    Engine_BeforeExit();
}

TEST(EngineLog, WrittenOnlyIntoAnExistingLogUnlessTheProfileCreatesIt) {
    engine::SetLogClock(&FixedTime);
    {
        EngineRig rig(engine::EngineProfile::EndUser(), false);
        // The rig was made without a log file, and this profile does not create one, so the line
        // is simply dropped.
        engine::WriteLog("Function: Test() ...");
        EXPECT_FALSE(fs::exists(rig.path("updateFU.log")));
    }
    {
        // The expected stamps are in UTC. The zone has to be set, and tzset called, before the rig
        // makes the engine write its first lines.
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
        // The log is created readable and writable for its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        // A link in the log's place is never written through, nor is a FIFO waited on.
        EngineRig rig(engine::EngineProfile::Service(), false);
        // Clears the name whether or not a log is there already; remove does not mind a missing
        // file.
        fs::remove(rig.path("updateFU.log"));
        testsupport::WriteFile(rig.path("target"), "");
        fs::create_symlink(rig.path("target"), rig.path("updateFU.log"));
        engine::WriteLog("line");
        EXPECT_EQ(testsupport::ReadFile(rig.path("target")), "");
        fs::remove(rig.path("updateFU.log"));
        ASSERT_EQ(::mkfifo(rig.path("updateFU.log").c_str(), 0600), 0);
        // Opening a FIFO for writing normally blocks until a reader comes. If the log did that,
        // the test would hang here instead of failing.
        engine::WriteLog("line");
        // Nor written into while someone reads it.
        const int reader = ::open(rig.path("updateFU.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        engine::WriteLog("line");
        char byte = 0;
        // Without data the read gives 0 or -1, depending on whether a writer has the FIFO open;
        // both are fine. A result of 1 would mean that log text came through.
        EXPECT_LE(::read(reader, &byte, 1), 0);
        ::close(reader);
    }
    // Changing a file's owner takes root, so the check is left out for other users.
    if (::geteuid() == 0) {
        // A log that another user left in the work directory collects none of this phone's data.
        EngineRig rig;
        const std::string before = rig.Log();
        ASSERT_EQ(::chown(rig.path("updateFU.log").c_str(), 65534, 65534), 0);
        engine::WriteLog("line");
        EXPECT_EQ(rig.Log(), before);
    }
    // Returns the log to the real clock for the tests that follow.
    engine::SetLogClock(nullptr);
}

TEST(EngineLog, LinesStayWholeAndInTheWorkDirectory) {
    EngineRig rig;
    // The work directory is the one of the first initialisation, wherever the process goes later.
    fs::create_directory(rig.path("elsewhere"));
    // The default rig's engine writes only into a log that exists. This empty one gives it the
    // chance to go wrong after the change of directory; otherwise the check below would prove
    // nothing.
    testsupport::WriteFile(rig.path("elsewhere/updateFU.log"), "");
    fs::current_path(rig.path("elsewhere"));
    // Two threads log at once: each line reaches the file whole.
    constexpr int kLines = 3000;
    const std::string tail(200, 'x');
    const auto writer = [&tail](char who) {
        for (int i = 0; i < kLines; ++i) engine::WriteLog(std::string(1, who) + " " + tail);
    };
    std::thread other(writer, 'b');
    writer('a');
    // Both writers must be done before the log is read, and the thread uses the local tail by
    // reference.
    other.join();
    EXPECT_EQ(testsupport::ReadFile(rig.path("elsewhere/updateFU.log")), "");
    int a = 0;
    int b = 0;
    // Other engine lines may stand in the log. A text that holds the tail but equals neither form
    // must be a mixture, and the two counts of 3,000 show that no line was lost.
    for (const std::string& text : rig.LogTexts()) {
        if (text == "a " + tail) ++a;
        else if (text == "b " + tail) ++b;
        else EXPECT_EQ(text.find(tail), std::string::npos) << "a broken line: " << text;
    }
    EXPECT_EQ(a, kLines);
    EXPECT_EQ(b, kLines);
}

TEST(EngineExit, DeleteFilesRemovesExactlyTheExtractedFiles) {
    EngineRig rig;
    // One entry of the package's part list with what exit must do to it. The word and the deletion
    // are separate: a part can be logged and still stay on the disk.
    struct Part {
        uint32_t type;
        std::string name;
        const char* word;  // the line's word, or nullptr for no line
        bool deleted;
    };
    // The type picks the word, not the file name: type 26 with "backup1.csv" is logged as
    // "spec_devices".
    const std::vector<Part> extracted = {
        {1, "partition.mbn", "partition", true},   {2, "obl.mbn", "obl", true},
        {3, "pbl.mbn", "pbl", true},               {4, "qcsblhd_cfgdata.mbn", "qcsblhd_cfgdata", true},
        {5, "qcsbl.mbn", "qcsbl", true},           {6, "oemsblhd.mbn", "oemsblhd", true},
        {7, "oemsbl.mbn", "oemsbl", true},         {8, "amsshd.mbn", "amsshd", true},
        {9, "amss.mbn", "amss", true},             {10, "apphd.mbn", "apphd", true},
        {11, "app.mbn", "app", true},              {12, "efs.Qzefs", "efs", true},
        {13, "a.Qvcefs", "cefs", true},            {22, "a.Qsnv", "plainini", true},
        {23, "a.Qzcs", "product_spec", true},      {24, "template1.brt", "brt_template", true},
        {26, "backup1.csv", "spec_devices", true}, {29, "a.vt", "vantel_file", true},
        {103, "Vrem.ini", "sms_on_exit", true},    {104, "unwanted1.txt", "unwanted", true},
        // The QCN template stays; the flash programmer goes without a line; an unknown type is only logged.
        {25, "template1.qcn", "qcn_template", false}, {101, "nprg6275.hex", nullptr, true},
        {77, "odd.bin", "default", false},
    };
    for (const Part& p : extracted) testsupport::WriteFile(rig.path(p.name), "x");
    // These files are in no part list, so they have to survive although one has the same ending as
    // an extracted template.
    for (const char* keep : {"12345678901234.brt", "mine.txt"}) testsupport::WriteFile(rig.path(keep), "keep");
    fs::create_directory(rig.path("outside"));
    testsupport::WriteFile(rig.path("outside/victim"), "keep");
    // Only regular files go: a link, a FIFO or a folder under an extracted part's name stays.
    fs::create_symlink(rig.path("outside/victim"), rig.path("link.mbn"));
    ASSERT_EQ(::mkfifo(rig.path("fifo.mbn").c_str(), 0600), 0);
    fs::create_directory(rig.path("folder.mbn"));
    // A name that climbs out of the work directory and back in would reach the victim if it were joined.
    const std::string climbing = "../" + fs::path(rig.env.dir().path()).filename().string() + "/outside/victim";
    // Makes sure the climbing name really leads to the victim. If it led nowhere, the file's
    // survival would say nothing about the refusal.
    ASSERT_TRUE(fs::exists(rig.path(climbing)));
    const std::vector<Part> kept = {{1, climbing, "partition", false},
                                    {2, rig.path("outside/victim"), "obl", false},
                                    {3, "link.mbn", "pbl", false},
                                    {5, "fifo.mbn", "qcsbl", false},
                                    {7, "folder.mbn", "oemsbl", false}};
    // Builds the expected log in the order of the part list, including the lines for parts whose
    // files are kept.
    std::vector<std::string> lines = {"Function: DeleteFiles() ..."};
    {
        std::lock_guard lock(engine::State().mutex);
        // Kind 6 together with the result 0 set below is one of the combinations that allow
        // deletion at exit.
        engine::State().packageKind = 6;
        for (const std::vector<Part>* list : {&extracted, &kept})
            for (const Part& p : *list) {
                engine::State().parts.push_back({"", p.name, nullptr, p.type, 0});
                if (p.word != nullptr) lines.push_back(std::string("\tFunction: DeleteFiles(): ") + p.word);
            }
    }
    lines.push_back("Function: DeleteFiles(): DONE");
    rig.engine->uceResult = 0;
    rig.engine->_BeforeExit();

    for (const Part& p : extracted) EXPECT_EQ(fs::exists(rig.path(p.name)), !p.deleted) << p.name;
    // symlink_status looks at the link itself, so the check notices if the link was removed while
    // its target stayed.
    for (const char* name : {"12345678901234.brt", "mine.txt", "outside/victim", "link.mbn", "fifo.mbn", "folder.mbn"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(rig.path(name)))) << name;
    const std::vector<std::string> texts = rig.LogTexts();
    // Compares an unbroken run of lines from the first one on, so a wrong order or an extra line
    // in between fails too.
    const auto first = std::find(texts.begin(), texts.end(), lines.front());
    ASSERT_NE(first, texts.end());
    EXPECT_EQ(std::vector<std::string>(first, std::min(first + static_cast<std::ptrdiff_t>(lines.size()), texts.end())),
              lines);
}

TEST(EngineExit, OnlyAnExtractionToFilesThatSucceededDeletesItsParts) {
    // The same listed part is used throughout, so only the package kind and the result decide:
    // deletion needs kind 5 or 6 and a result of exactly 0, as a positive result counts as no
    // success either.
    struct Case {
        int kind;
        int uceResult;
        bool deletes;
    } cases[] = {
        {5, 0, true}, {6, 0, true},
        // Parts kept in memory, or no package: nothing to delete, not even a log line.
        {7, 0, false}, {8, 0, false}, {0, 0, false}, {2, 0, false},
        // The package step did not succeed.
        {6, -1, false}, {5, 1, false},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        testsupport::WriteFile(rig.path("amss.mbn"), "x");
        {
            std::lock_guard lock(engine::State().mutex);
            engine::State().packageKind = c.kind;
            engine::State().parts.push_back({"", "amss.mbn", nullptr, 9, 0});
        }
        rig.engine->uceResult = c.uceResult;
        rig.engine->_BeforeExit();
        EXPECT_EQ(fs::exists(rig.path("amss.mbn")), !c.deletes) << c.kind << " " << c.uceResult;
        EXPECT_EQ(rig.Log().find("Function: DeleteFiles() ...") != std::string::npos, c.deletes)
            << c.kind << " " << c.uceResult;
    }
}

}  // namespace

namespace {

TEST(EngineExit, ReleasesThePortsOfTheHeldPhone) {
    enginetest::PhoneEngineRig rig;
    ASSERT_NE(rig.engine->diagHandle, nullptr);
    // Noted before the exit, so that the same port can be opened again afterwards.
    const auto com = static_cast<uint16_t>(rig.engine->comPort);
    // A second connection, to the phone's modem port, gives the exit two handles to release.
    rig.engine->modemHandle = QLIB_ConnectServer(static_cast<uint16_t>(rig.phone.comNumber(phonesim::Port::Modem)));
    ASSERT_NE(rig.engine->modemHandle, nullptr);
    // Forgets the pauses made while connecting, so the total below holds those of the exit alone.
    rig.pauses = {};
    rig.engine->_BeforeExit();
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_FALSE(rig.engine->phoneConnected);
    // The pauses are recorded by the rig, and 400 ms is their sum over the whole exit.
    EXPECT_EQ(rig.pauses.total, std::chrono::milliseconds(400));
    // Both ports are free for the next user.
    ResourceContext again = KLIB_OpenPort(com);
    EXPECT_NE(again, nullptr);
    // The test opened this port itself, so it also closes it.
    KLIB_ClosePort(again);
    // The callback is gone: later reports reach nobody.
    enginetest::Reports::Get().Clear();
    engine::ReportMessage(engine::msg::kNoPhone);
    EXPECT_TRUE(enginetest::Reports::Get().All().empty());
}

}  // namespace
