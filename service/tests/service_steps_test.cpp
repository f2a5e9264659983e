// The service engine's own steps one at a time, beside the end-user engine where both have them:
// the flash programmer each phone gets, the answer to the question for a backup file, the
// download library's reports, and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/reporting.h"
#include "klib.h"
#include "service/service_messages.h"
#include "service_rig.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

// Where the programmers come from, the phone's model number, and the file each situation gets:
// the phone identified first, a second phone identified after a first one (of model 209) was
// given up, and a phone the search found in download mode. "bytes": the package's own, kept in
// memory; "": none.
TEST(ServiceSteps, TheFlashProgrammerEachPhoneGets) {
    enum class Source { FilePackage, MemoryPackage, AllThree, Only6275 };
    struct Case {
        Source source;
        uint32_t model;
        std::string first, second, downloadMode;
    };
    const Case cases[] = {
        {Source::FilePackage, 247, "nprg6275.hex", "nprg6275.hex", "nprg6275.hex"},
        {Source::FilePackage, 226, "nprg6275.hex", "nprg6275.hex", "nprg6275.hex"},
        {Source::FilePackage, 209, "nprg6275.hex", "nprg6275.hex", "nprg6275.hex"},
        {Source::FilePackage, 1000, "nprg6275.hex", "nprg6275.hex", "nprg6275.hex"},
        {Source::MemoryPackage, 209, "bytes", "bytes", "bytes"},
        {Source::AllThree, 247, "nprg6250sec.hex", "nprg6250sec.hex", "nprg6250sec.hex"},
        {Source::AllThree, 226, "nprg6275.hex", "nprg6275.hex", "nprg6250sec.hex"},
        {Source::AllThree, 209, "nprg6280.hex", "nprg6280.hex", "nprg6250sec.hex"},
        {Source::AllThree, 1000, "nprg6250sec.hex", "nprg6250sec.hex", "nprg6250sec.hex"},
        {Source::Only6275, 247, "", "", ""},
        {Source::Only6275, 226, "nprg6275.hex", "nprg6275.hex", ""},
        {Source::Only6275, 209, "", "", ""},
    };
    const auto chosen = [](const ServiceProbe& e) {
        const engine::EngineFileRecord r = e.ChosenProgrammer();
        return r.HasData() ? std::string("bytes") : NameOf(r.path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(static_cast<int>(c.source)) + ", model " + std::to_string(c.model));
        enginetest::EngineRig rig(MakerFor(Program::Service));
        ServiceProbe& e = Probe(*rig.engine);
        const Bytes hex = ToBytes(":00000001FF\n");
        if (c.source == Source::FilePackage || c.source == Source::MemoryPackage) {
            const int kind = c.source == Source::FilePackage ? 5 : 7;
            TrustDemoKey(rig.env);
            testsupport::WriteFile(rig.path("update.ucc"),
                                   PackageBytes(kind, {{"partition.mbn", engine::kPartitionTablePart, ToBytes("t")},
                                                       {"nprg6275.hex", engine::kProgrammerPart, hex}}));
            ASSERT_EQ(e.Files(), 0);
        } else {
            for (const char* name : {"nprg6275.hex", "nprg6250sec.hex", "nprg6280.hex"})
                if (c.source == Source::AllThree || std::string(name) == "nprg6275.hex")
                    testsupport::WriteFile(rig.path(name), ":00000001FF\n");
            e.SearchForFiles(0);
        }
        const auto identify = [&e](uint32_t model) {
            e.mobileModel = model;
            e.BuildIdRead();
        };
        identify(c.model);
        EXPECT_EQ(chosen(e), c.first) << "first";
        // A phone in diagnostic mode without a programmer is never switched to download mode.
        EXPECT_EQ(e.ProgrammerReady(), !c.first.empty());

        e.CloseExtensions();  // the phone given up
        identify(209);
        e.CloseExtensions();
        identify(c.model);
        EXPECT_EQ(chosen(e), c.second) << "second";

        e.CloseExtensions();
        e.emergencyDl = 1;
        EXPECT_EQ(e.DownloadModeCheck(2, false), 0);
        EXPECT_EQ(chosen(e), c.downloadMode) << "download mode";
        // In download mode the programmer may run already: the download is tried.
        EXPECT_TRUE(e.ProgrammerReady());
        UCE_ClosePackage();
    }
}

// What the program writes into the question's text before its callback returns.
std::string g_answer;
size_t g_writable = service::msg::kAnswerSize;  // how much of it the program writes at most
std::vector<std::string> g_asked;
int64_t AnsweringCallback(int progress, int code, const char* text) {
    Reports::Callback(progress, code, text);
    if (code == service::msg::kChooseBackupFile) {
        g_asked.emplace_back(text);
        char* buffer = const_cast<char*>(text);
        std::memcpy(buffer, g_answer.data(), std::min(g_answer.size(), g_writable));
        if (g_answer.size() < g_writable) buffer[g_answer.size()] = '\0';
    }
    return 0;
}

// A file whose path below folder has this many bytes, in folders made for it; its name ends "/x.brt".
std::string FileWithPathOf(const std::string& folder, size_t length) {
    std::string path = folder;
    while (length - path.size() > 200) {
        path += "/" + std::string(150, 'd');
        fs::create_directories(path);
    }
    path += "/" + std::string(length - path.size() - 7, 'f') + "/x.brt";
    fs::create_directories(fs::path(path).parent_path());
    testsupport::WriteFile(path, "items");
    return path;
}

// The answer keeps its whole path, so a file of the same name in the work directory (perhaps
// another phone's backup) is never restored in its place; anything but an existing regular file
// in a whole answer, and the question's text left as it was, count as no answer.
TEST(ServiceSteps, TheBackupFileTheProgramChooses) {
    struct Case {
        const char* name;
        std::string answer;  // "W/" the work directory, "O/" another folder
        int result;
        std::string brt;     // "" unchanged
        std::string sms;
    };
    const Case cases[] = {
        {"refused", "", -1, "", ""},
        {"the pattern left as it was", "*.brt", -1, "", ""},
        {"a file in the work directory", "W/354678901234567.brt", 0, "W/354678901234567.brt", "354678901234567.ini"},
        {"a file in another folder", "O/354678901234567.brt", 0, "O/354678901234567.brt", "354678901234567.ini"},
        {"a name from the work directory", "354678901234567.brt", 0, "W/354678901234567.brt", "354678901234567.ini"},
        {"a name without extension", "O/backup", 0, "O/backup", "backup.ini"},
        {"a folder", "O/folder.brt", -1, "", ""},
        {"a FIFO", "O/fifo.brt", -1, "", ""},
        {"a missing file", "O/missing.brt", -1, "", ""},
        {"an answer that fills the buffer", "O/" + std::string(1100, 'x'), -1, "", ""},
        {"a file whose path takes 1,023 bytes", "L1023", 0, "L1023", "x.ini"},
        {"a file whose path takes 1,024 bytes", "L1024", -1, "", ""},
        {"an answer that runs past the buffer", "O/" + std::string(1500, 'x'), -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enginetest::EngineRig rig(MakerFor(Program::Service));
        const std::string other = rig.path("other");
        fs::create_directories(other + "/folder.brt");
        ASSERT_EQ(::mkfifo((other + "/fifo.brt").c_str(), 0600), 0);
        for (const std::string& folder : {rig.env.dir().path(), other}) {
            testsupport::WriteFile(folder + "/354678901234567.brt", "items of " + folder);
            testsupport::WriteFile(folder + "/backup", "items");
        }
        // The question's own text names no file, even where a file of that name lies about.
        testsupport::WriteFile(rig.path(service::msg::kBackupFilePattern), "someone's items");
        const auto expand = [&](const std::string& s) {
            if (s.rfind("L", 0) == 0) return FileWithPathOf(other, std::stoul(s.substr(1)));
            if (s.rfind("W/", 0) == 0) return rig.path(s.substr(2));
            if (s.rfind("O/", 0) == 0) return other + "/" + s.substr(2);
            return s;
        };
        g_answer = expand(c.answer);
        // A program that writes past the buffer it was promised is refused, not followed.
        g_writable = c.answer.size() > 1200 ? g_answer.size() + 1 : service::msg::kAnswerSize;
        g_asked.clear();
        ServiceProbe& e = Probe(*rig.engine);
        e._SetCallBack(&AnsweringCallback);
        e.brtFileName = "earlier.brt";
        e.smsFileName = "earlier.ini";
        Reports::Get().Clear();

        EXPECT_EQ(e.ImeiUnreadableAfterCefs(), c.result);
        EXPECT_EQ(g_asked, std::vector<std::string>{"*.brt"});
        EXPECT_EQ(Messages(), (std::vector<Message>{{980, "*.brt"}}));
        EXPECT_EQ(e.brtFileName, c.brt.empty() ? "earlier.brt" : expand(c.brt));
        EXPECT_EQ(e.smsFileName, c.sms.empty() ? "earlier.ini" : c.sms);
        const auto log = rig.LogTexts();
        EXPECT_TRUE(Has(log, "Function: DownloadCEFS(), choose backup file"));
        EXPECT_TRUE(Has(log, c.result == 0 ? "Function: DownloadCEFS(), backup file was choosen"
                                           : "Function: DownloadCEFS(), backup file was not choosen"));
    }
}

// The download library's progress in the software step's window (0 to 100 here): the service
// engine counts bytes in 64-bit integers and reports 100 too; the end-user engine stops at 99.
// The programmer's reset (step 30) is announced by the service engine alone.
TEST(ServiceSteps, TheDownloadLibrarysReports) {
    struct Case {
        const char* name;
        uint64_t total;
    };
    const Case cases[] = {
        {"45 MB", 45'000'000},
        {"3 GB: bytes times 100 pass 32 bits", 3'000'000'000},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(p)) + ": " + c.name);
            enginetest::EngineRig rig(MakerFor(p));
            {
                std::lock_guard lock(engine::State().mutex);
                engine::State().downloadTotal = c.total;
                engine::State().windows[2] = {0, 100};
            }
            engine::ActiveFlag downloading(&engine::EngineState::swDownloadActive);
            Reports::Get().Clear();
            // Steps of the images, each with the bytes written so far, the last one all of them.
            std::vector<int> progress;
            for (int i = 0; i <= 200; ++i) {
                const uint64_t done = c.total * static_cast<uint64_t>(i) / 200;
                engine::KLIBMessageCallback(int{KLIB_STEP_IMAGE_BASE} + KLIB_IMAGE_AMSS, 0, 1024,
                                            static_cast<int>(static_cast<uint32_t>(done)));
            }
            engine::KLIBMessageCallback(KLIB_STEP_RESET_STREAMING, 0, 0, static_cast<int>(static_cast<uint32_t>(c.total)));
            for (const enginetest::Report& r : Reports::Get().All())
                if (r.text.empty()) progress.push_back(r.progress);
            ASSERT_FALSE(progress.empty());
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_EQ(progress.front(), 1);
            EXPECT_EQ(progress.back(), p == Program::Service ? 100 : 99);
            const std::vector<Message> reset{{137, "Resetting phone"}};
            EXPECT_EQ(Messages(), p == Program::Service ? reset : std::vector<Message>());
        }
    }
}

// The service engine creates its log with its first line; the end-user engine writes only into a
// log that is there. Each announces its version.
TEST(ServiceSteps, TheLogAndTheVersion) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        enginetest::EngineRig rig(MakerFor(p), /*withLog=*/false);
        const std::string version = p == Program::Service ? "2.0.6.0" : "2.0.8.3";
        EXPECT_EQ(Messages(), (std::vector<Message>{{909, version}}));
        const std::string log = rig.path(engine::kLogFileName);
        if (p == Program::EndUser) {
            EXPECT_FALSE(fs::exists(log));
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto lines = rig.LogTexts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Function: _SetCallBack() ...");
        EXPECT_TRUE(Has(lines, version));
    }
}

}  // namespace
