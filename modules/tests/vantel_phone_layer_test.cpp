// The customisation module's phone layer and phone commands against the simulated phone, and the
// download library's reports as the layer turns them into log lines, status texts and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hex_records.h"
#include "klib.h"
#include "klib_fixture.h"
#include "testsupport/stuck_fifo.h"
#include "vantel_rig.h"

namespace vanteltest {
namespace {

using modules::CVantelPhoneLayer;
using modules::VantelCommand;

TEST(VantelPhoneLayer, PlatformFromTheModelIsDecidedOnce) {
    const std::pair<uint32_t, int> cases[] = {{247, 1}, {226, 2}, {209, 3}, {100, 1}};
    for (const auto& [model, platform] : cases) {
        VantelRig rig({.connect = false});
        EXPECT_EQ(rig.module->GetPhoneLayer()->GetPlatform(), modules::kPlatformUnknown);
        phonesim::BuildId id;
        id.mobileModel = model;
        rig.phone.setBuildId(id);
        ASSERT_TRUE(rig.module->OnCmdConnect(std::to_string(rig.com()), false)) << model;
        EXPECT_EQ(rig.module->GetPhoneLayer()->GetPlatform(), platform) << model;
        EXPECT_EQ(rig.module->GetPhoneLayer()->GetBuildId().swRevision, id.swRevision);
        // Another phone on a later connect keeps the platform of the first.
        id.mobileModel = model == 226 ? 209 : 226;
        rig.phone.setBuildId(id);
        ASSERT_TRUE(rig.module->OnCmdConnect(std::to_string(rig.com()), false));
        EXPECT_EQ(rig.module->GetPhoneLayer()->GetPlatform(), platform) << model;
    }
    EXPECT_STREQ(modules::ProgrammerFileOfPlatform(1), "nprg6250sec.hex");
    EXPECT_STREQ(modules::ProgrammerFileOfPlatform(2), "nprg6275.hex");
    EXPECT_STREQ(modules::ProgrammerFileOfPlatform(3), "nprg6280.hex");
    EXPECT_EQ(modules::ProgrammerFileOfPlatform(32), nullptr);
}

TEST(VantelPhoneLayer, SilentPortFailsAndStaysHeldUntilDisconnect) {
    VantelRig rig({.connect = false, .persona = phonesim::Persona::Silent});
    EXPECT_FALSE(rig.module->OnCmdConnect(std::to_string(rig.com()), false));
    EXPECT_EQ(rig.module->GetErrorCode(), -501);
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::Connect), -1);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneFailed);
    EXPECT_EQ(KLIB_OpenPort(static_cast<uint16_t>(rig.com())), nullptr) << "the module still holds the port";
    EXPECT_TRUE(rig.module->OnCmdDisconnect());
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::Disconnect), 1);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneFailed) << "disconnecting keeps the state";
    ResourceContext again = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    EXPECT_NE(again, nullptr);
    KLIB_ClosePort(again);

    // A port that another program holds gives no handle at all.
    ResourceContext other = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    EXPECT_FALSE(rig.module->OnCmdConnect(std::to_string(rig.com()), false));
    EXPECT_EQ(rig.module->GetErrorCode(), -500);
    KLIB_ClosePort(other);
    EXPECT_TRUE(Contains(rig.Log(), "VantelPythonModule: OnCmdConnect()..."));
}

TEST(VantelPhoneLayer, ConnectByPortInDownloadModePingsTheBootLoader) {
    VantelRig rig({.connect = false});
    rig.phone.setMode(phonesim::Port::Diag, phonesim::Mode::Download);
    ASSERT_TRUE(rig.module->OnCmdConnect(std::to_string(rig.com()), true));
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneConnected);
    EXPECT_EQ(rig.module->GetPhoneLayer()->GetPlatform(), modules::kPlatformUnknown);
    // The boot loader is no phone to a diagnostic ping.
    EXPECT_FALSE(rig.module->OnCmdConnect(std::to_string(rig.com()), false));
    EXPECT_EQ(rig.module->GetErrorCode(), -501);
}

TEST(VantelPhoneLayer, EngineHandleConnectAndDisconnect) {
    VantelRig rig({.connect = false});
    ResourceContext engineHandle = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    ASSERT_NE(engineHandle, nullptr);
    CVantelPhoneLayer& layer = *rig.module->GetPhoneLayer();

    // In download mode nothing is sent and the platform stays unknown.
    rig.phone.clearRequests();
    ASSERT_TRUE(rig.module->OnCmdConnect(engineHandle, true));
    EXPECT_TRUE(rig.phone.requests().empty());
    EXPECT_EQ(layer.GetPlatform(), modules::kPlatformUnknown);
    EXPECT_TRUE(layer.IsHandleFromOutside());

    phonesim::BuildId id;
    id.mobileModel = 209;
    rig.phone.setBuildId(id);
    ASSERT_TRUE(rig.module->OnCmdConnect(engineHandle, false));
    EXPECT_EQ(layer.GetPlatform(), 3);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneConnected);
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::Connect), 1);
    EXPECT_GT(rig.module->GetFreeEfsSpace(), 0);

    // The engine's port outlives the module's disconnect.
    EXPECT_TRUE(rig.module->OnCmdDisconnect());
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 1);

    // No handle: false, no code, the status left as running.
    EXPECT_FALSE(rig.module->OnCmdConnect(static_cast<ResourceContext>(nullptr), false));
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::Connect), 0);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneFailed);
    EXPECT_EQ(rig.module->GetFreeEfsSpace(), 0);
    rig.module->OnClose();
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 1);
    KLIB_ClosePort(engineHandle);
}

TEST(VantelPhoneLayer, EngineHandleOfASilentPhoneStaysTheEngines) {
    VantelRig rig({.connect = false, .persona = phonesim::Persona::Silent});
    ResourceContext engineHandle = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    ASSERT_NE(engineHandle, nullptr);
    EXPECT_FALSE(rig.module->OnCmdConnect(engineHandle, false));
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneFailed);
    // Neither the module's disconnect nor its close may shut the port the engine still holds,
    // and the port's reports no longer reach the module.
    EXPECT_TRUE(Contains(rig.Log(), "KLIB ERROR"));
    EXPECT_TRUE(rig.module->OnCmdDisconnect());
    EXPECT_GE(KLIB_FindPort(engineHandle), 0);
    const std::string before = rig.Log();
    EXPECT_NE(KLIB_PingDiag(engineHandle, 1), 1);
    EXPECT_EQ(rig.Log(), before);
    rig.module->OnClose();
    EXPECT_GE(KLIB_FindPort(engineHandle), 0);
    KLIB_ClosePort(engineHandle);
}

TEST(VantelPhoneLayer, ARawElementReadTakesOnlyItsOwnAnswer) {
    VantelRig rig;
    rig.phone.setNvElement(303, 1, B("AB"));
    rig.phone.setNvElement(303, 2, B("XY"));
    // A stray answer for element 2 arrives just ahead of the answer for element 1; a raw answer is
    // matched by its first byte only.
    Bytes stray{0x26, 0x2F, 0x01, 0x02, 'X', 'Y'};
    stray.resize(4 + 127 + 2, 0);
    rig.phone.injectBeforeNextReply(phonesim::Port::Diag, stray, {}, Bytes{0x26});
    const std::optional<std::string> read = rig.module->ReadNVArrayItem("k", 303, 1, 4, 81, 1, 8);
    EXPECT_NE(read, std::optional<std::string>("XY"));
    if (const nvtools::CNVItem* kept = rig.module->NamedList().GetByName("ARRAY#303#1#")) {
        EXPECT_EQ(VantelRig::Data(kept), (Bytes{1, 'A', 'B', 0, 0, 0, 0, 0}));
    }
}

// The engine's handle is the engine's whatever the module's connect did: a connect that found no
// phone leaves it open, and a module that lets it go leaves none of its callbacks on it.
TEST(VantelPhoneLayer, AnEngineHandleGoesBackOpenAndWithoutTheModulesCallbacks) {
    VantelRig rig({.connect = false});
    ResourceContext engineHandle = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    ASSERT_NE(engineHandle, nullptr);
    const auto klibLines = [&rig] {
        const std::string log = rig.Log();
        size_t count = 0;
        for (size_t at = log.find("KLIB ERROR"); at != std::string::npos; at = log.find("KLIB ERROR", at + 1)) ++count;
        return count;
    };

    rig.phone.setSilent(phonesim::Port::Diag, true);
    EXPECT_FALSE(rig.module->OnCmdConnect(engineHandle, false));
    // The unanswered ping reached the module: its callbacks stood on the handle.
    const size_t whileConnected = klibLines();
    EXPECT_GT(whileConnected, 0u);
    EXPECT_TRUE(rig.module->OnCmdDisconnect());
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 0);
    EXPECT_EQ(klibLines(), whileConnected);

    rig.phone.setSilent(phonesim::Port::Diag, false);
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 1);
    ASSERT_TRUE(rig.module->OnCmdConnect(engineHandle, false));
    rig.module->OnClose();
    rig.phone.setSilent(phonesim::Port::Diag, true);
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 0);
    EXPECT_EQ(klibLines(), whileConnected);
    rig.phone.setSilent(phonesim::Port::Diag, false);
    EXPECT_EQ(KLIB_PingDiag(engineHandle, 1), 1);
    KLIB_ClosePort(engineHandle);
}

TEST(VantelPhoneLayer, DownloadLibraryReports) {
    VantelRig rig({.connect = false});
    const std::string nand = "KLIB ERROR: STREAMING DOWNLOAD: this NAND FLASH programming is not supported";
    struct Case {
        int step;
        int status;
        std::string line;
        bool statusText;
    } cases[] = {
        {21, 0x20E, nand, true},
        {11, 0x20E, nand, false},
        {17, 0x10F, "KLIB ERROR: DOWNLOAD: no response for packet sent", true},
        {17, 0xFFFF, "KLIB ERROR: DOWNLOAD: default", true},
        {21, 0x280, "KLIB ERROR: STREAMING DOWNLOAD: default", true},
        {21, 0x30F, "KLIB ERROR: DIAG: no response for packet sent", false},
        {2, 0x3FF, "KLIB ERROR: DIAG: default", false},
        {3, 0x400, "KLIB MSG: switching from DIAG to DOWNLOAD mode", false},
        {99, 0, "KLIB MSG: default", false},
    };
    for (const Case& c : cases) {
        HostReports::Get().Clear();
        rig.module->SetStatusText("#");
        HostReports::Get().Clear();
        CVantelPhoneLayer::KlibEventCallback(c.step, c.status, 0, 0);
        EXPECT_TRUE(Contains(rig.Log(), c.line + "\n")) << c.line;
        EXPECT_EQ(rig.module->GetStatusText(), c.statusText ? c.line : "#") << c.line;
        EXPECT_EQ(HostReports::Get().messages, c.statusText ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }

    // Percentages: 64-bit arithmetic, each value once, none without a total.
    HostReports::Get().Clear();
    CVantelPhoneLayer::SetDownloadByteTotal(1024);
    CVantelPhoneLayer::KlibEventCallback(21, 0, 0, 512);
    CVantelPhoneLayer::KlibEventCallback(21, 0, 0, 512);
    CVantelPhoneLayer::KlibEventCallback(21, 0, 0, 5);
    CVantelPhoneLayer::SetDownloadByteTotal(100'000'000);
    CVantelPhoneLayer::KlibEventCallback(21, 0, 0, 60'000'000);
    CVantelPhoneLayer::SetDownloadByteTotal(0);
    CVantelPhoneLayer::KlibEventCallback(21, 0, 0, 60'000'000);
    EXPECT_EQ(HostReports::Get().progress, (std::vector<std::pair<int, int>>{{100, 50}, {100, 60}}));
    const std::string log = rig.Log();
    EXPECT_EQ(log.find("KLIB MSG: sending CEFS"), log.rfind("KLIB MSG: sending CEFS")) << "a step is named once";

    // EFS transfers: phase 3 of the EFS download's bar, a file counted once when its last chunk went.
    HostReports::Get().Clear();
    CVantelPhoneLayer::EfsProgressCallback("a", "a", 5, 0, 100, 300, nullptr);
    rig.module->SetEfsBusy(true);
    rig.module->BeginEfsProgress(1000);
    CVantelPhoneLayer::EfsProgressCallback("a", "a", 5, 0, 100, 300, nullptr);
    CVantelPhoneLayer::EfsProgressCallback("a", "a", 5, 0, 300, 300, nullptr);
    CVantelPhoneLayer::EfsProgressCallback("a", "a", 5, 0, 300, 300, nullptr);
    CVantelPhoneLayer::EfsProgressCallback("b", "b", 5, 0, 100, 700, nullptr);
    EXPECT_EQ(HostReports::Get().progress, (std::vector<std::pair<int, int>>{{100, 23}, {100, 40}, {100, 66}, {100, 49}}));
    EXPECT_EQ(rig.module->GetEfsCompletedBytes(), 300u);
    // The next download counts its first file even when it has the previous one's name.
    CVantelPhoneLayer::EfsProgressCallback("b", "b", 5, 0, 700, 700, nullptr);
    rig.module->BeginEfsProgress(700);
    CVantelPhoneLayer::EfsProgressCallback("b", "b", 5, 0, 700, 700, nullptr);
    EXPECT_EQ(rig.module->GetEfsCompletedBytes(), 700u);
}

// The fixed pauses of a restart, shortened; the first one also lasts until the phone has gone.
template <class Base>
class RestartSleeper : public Base {
public:
    template <class... Args>
    explicit RestartSleeper(phonesim::Phone& phone, Args... args) : Base(args...), phone_(phone) {}
    void SleepFor(platform::Millis duration) override {
        Base::SleepFor(duration);
        if (duration == 15s) phone_.waitAbsent(5s);
    }

private:
    phonesim::Phone& phone_;
};

TEST(VantelPhoneLayer, RestartWaitsForThePhoneOnAScaledClock) {
    VantelRig rig;
    RestartSleeper<platform::ScaledSleeper> sleeper(rig.phone, 0.01);
    platform::SetSleeper(&sleeper);
    rig.phone.setResetBehaviour(100ms);
    ASSERT_TRUE(rig.module->OnCmdRestartPhone(true)) << rig.Log();
    EXPECT_EQ(rig.phone.resetCount(), 1);
    EXPECT_GE(sleeper.Asked(), 15500ms);
    EXPECT_EQ(rig.module->GetStatusText(), "Trying to communicate ...");
    EXPECT_TRUE(Contains(rig.Log(), "VantelPythonModule: Restart phone(): DONE"));
    // The phone is usable again on the module's port.
    rig.phone.setNvItem(2808, B("BACK"));
    EXPECT_EQ(rig.module->GetPhoneSWVersion(), "BACK");
}

TEST(VantelPhoneLayer, RestartGivesUpOnAPhoneThatNeverReturns) {
    VantelRig rig;
    RestartSleeper<platform::RecordingSleeper> sleeper(rig.phone);
    platform::SetSleeper(&sleeper);
    rig.phone.setResetBehaviour(phonesim::kForever);
    rig.module->SetRestartPingLimit(2);
    EXPECT_FALSE(rig.module->OnCmdRestartPhone(true));
    EXPECT_EQ(sleeper.total, 15s + 2 * 2s);
    EXPECT_TRUE(Contains(rig.Log(), "Restart phone(): ERROR"));
}

// The free blocks (not the available ones) times the block size, in KiB and in 64 bits: a phone
// that tells of more than an int holds gives the largest int, never a negative amount.
TEST(VantelPhoneLayer, FreeSpaceIsKibOfTheFreeBlocks) {
    const struct {
        uint32_t blockSize;
        uint32_t totalBlocks;
        int kib;
    } cases[] = {
        {512, 65536, 32768},
        {4096, 1000, 4000},
        {0xFFFFFFFFu, 0xFFFFFFFFu, INT_MAX},
    };
    VantelRig rig;
    rig.phone.setEfsAvailableBlocks(1);
    for (const auto& c : cases) {
        rig.phone.setEfsBlockSize(c.blockSize);
        rig.phone.setEfsTotalBlocks(c.totalBlocks);
        EXPECT_EQ(rig.module->GetFreeEfsSpace(), c.kib) << c.blockSize << " x " << c.totalBlocks;
    }
}

TEST(VantelPhoneLayer, RestartIsRefusedWithoutAUsablePhone) {
    VantelRig rig;
    platform::RecordingSleeper sleeper;
    platform::SetSleeper(&sleeper);
    rig.module->SetAbort(true);
    EXPECT_FALSE(rig.module->OnCmdRestartPhone(false));
    rig.module->SetAbort(false);
    rig.module->SetPhoneState(modules::kPhoneFailed);
    EXPECT_FALSE(rig.module->OnCmdRestartPhone(false));
    EXPECT_EQ(rig.phone.controlMode(), 0);
    rig.module->SetPhoneState(modules::kPhoneConnected);
    EXPECT_TRUE(rig.module->OnCmdRestartPhone(false));
    EXPECT_EQ(rig.phone.controlMode(), 2);
    EXPECT_EQ(sleeper.calls, 0);
}

TEST(VantelPhoneLayer, CefsDownloadWithThePlatformsProgrammer) {
    VantelRig rig;
    RestartSleeper<platform::RecordingSleeper> sleeper(rig.phone);
    platform::SetSleeper(&sleeper);
    CVantelPhoneLayer& layer = *rig.module->GetPhoneLayer();
    ASSERT_EQ(layer.GetPlatform(), 1);
    const Bytes partition = klibtest::RandomBytes(64, 2);
    const Bytes cefs = klibtest::RandomBytes(40000, 3);
    rig.write("partition.mbn", std::string(partition.begin(), partition.end()));
    rig.write("new.Qvcefs", std::string(cefs.begin(), cefs.end()));

    // Without its programmer in the saved folder nothing is sent.
    rig.phone.clearRequests();
    EXPECT_FALSE(layer.DownloadCEFS(rig.path("new.Qvcefs"), rig.path("partition.mbn")));
    EXPECT_TRUE(rig.phone.requests().empty());

    constexpr uint32_t kBase = 0x00020000;
    rig.write("nprg6250sec.hex", klibtest::LinearHexImage(kBase, klibtest::RandomBytes(1901, 1), kBase));
    ASSERT_TRUE(layer.DownloadCEFS(rig.path("new.Qvcefs"), rig.path("partition.mbn"))) << rig.Log();
    const phonesim::ProgrammerRecord record = rig.phone.programmerRecord();
    ASSERT_EQ(record.images.size(), 1u);
    EXPECT_EQ(record.images[0].type, 9);
    EXPECT_EQ(record.images[0].data, cefs);
    EXPECT_EQ(record.partitionTable, partition);
    EXPECT_TRUE(Contains(rig.Log(), "KLIB MSG: sending CEFS\n"));
    // Against the files' sizes (the programmer's HEX text is larger than what is sent of it).
    const std::vector<std::pair<int, int>> progress = HostReports::Get().progress;
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back().second, 50);
    // The phone answers on the module's port after its restart.
    EXPECT_TRUE(layer.Ping());
}

// Which programmer file a CEFS download insists on: the platform's, or none for a platform never
// read. The files here are no programmers, so a download that starts soon fails in the library.
TEST(VantelPhoneLayer, CefsProgrammerFollowsThePlatform) {
    struct Case {
        bool byHandleInDownloadMode;
        uint32_t model;
        const char* present;
        bool started;
    } cases[] = {
        {false, 226, "nprg6250sec.hex", false},
        {false, 226, "nprg6275.hex", true},
        {false, 209, "nprg6275.hex", false},
        {false, 209, "nprg6280.hex", true},
        {true, 226, nullptr, true},
    };
    for (const Case& c : cases) {
        VantelRig rig({.connect = false});
        platform::RecordingSleeper sleeper;
        platform::SetSleeper(&sleeper);
        phonesim::BuildId id;
        id.mobileModel = c.model;
        rig.phone.setBuildId(id);
        ResourceContext engineHandle = nullptr;
        if (c.byHandleInDownloadMode) {
            engineHandle = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
            ASSERT_TRUE(rig.module->OnCmdConnect(engineHandle, true));
        } else {
            ASSERT_TRUE(rig.module->OnCmdConnect(std::to_string(rig.com()), false));
        }
        if (c.present != nullptr) rig.write(c.present, "not a programmer");
        rig.write("new.Qvcefs", "cefs");
        const std::size_t logged = rig.Log().size();
        EXPECT_FALSE(rig.module->GetPhoneLayer()->DownloadCEFS(rig.path("new.Qvcefs"), rig.path("new.Qvcefs")));
        EXPECT_EQ(Contains(rig.Log().substr(logged), "KLIB "), c.started) << c.model << " " << (c.present ? c.present : "");
        rig.module->OnClose();
        if (engineHandle != nullptr) KLIB_ClosePort(engineHandle);
    }
}

TEST(VantelPhoneLayer, CefsFilesThatAreFifosAreNeverWaitedFor) {
    VantelRig rig;
    platform::RecordingSleeper sleeper;
    platform::SetSleeper(&sleeper);
    CVantelPhoneLayer& layer = *rig.module->GetPhoneLayer();
    rig.write("new.Qvcefs", "cefs");
    {
        // A programmer that is a FIFO is no programmer: nothing is sent.
        testsupport::StuckFifo programmer(rig.path("nprg6250sec.hex"));
        rig.phone.clearRequests();
        EXPECT_FALSE(layer.DownloadCEFS(rig.path("new.Qvcefs"), rig.path("new.Qvcefs")));
        EXPECT_TRUE(rig.phone.requests().empty());
        EXPECT_FALSE(programmer.ReaderBlocked());
    }
    // A partition table and an image that are FIFOs leave their slots empty.
    rig.write("nprg6250sec.hex", "not a programmer");
    testsupport::StuckFifo partition(rig.path("partition.mbn"));
    testsupport::StuckFifo image(rig.path("image.Qvcefs"));
    EXPECT_FALSE(layer.DownloadCEFS(image.path(), partition.path()));
    EXPECT_FALSE(partition.ReaderBlocked());
    EXPECT_FALSE(image.ReaderBlocked());
}

TEST(VantelPhoneLayer, NvBackupAndRestoreThroughTheWorker) {
    VantelRig rig;
    CVantelPhoneLayer& layer = *rig.module->GetPhoneLayer();
    for (uint16_t id : {1, 2, 3}) rig.phone.setNvItem(id, {static_cast<uint8_t>(id)});
    ASSERT_EQ(layer.BackupAllNV(rig.path("all.brt"), 3, ""), 1);
    EXPECT_TRUE(std::filesystem::exists(rig.path("all.brt")));
    EXPECT_FALSE(HostReports::Get().progress.empty());
    EXPECT_EQ(HostReports::Get().progress.front().first, 100);

    rig.phone.clearNvWrites();
    EXPECT_EQ(layer.RestoreNV(rig.path("all.brt"), ""), 1);
    EXPECT_EQ(rig.phone.nvWrites().size(), 3u);

    // Every listed item saved, and two of three: below the bar.
    const std::pair<const char*, int> lists[] = {{"A;1\r\nB;2\r\nC;3\r\n", 1}, {"A;1\r\nB;2\r\nC;9\r\n", -2}};
    for (const auto& [items, result] : lists) {
        rig.write("list.csv", std::string("Item Name;ID\r\n") + items);
        EXPECT_EQ(layer.BackupListNV(rig.path("list.csv"), rig.path("list.brt"), ""), result) << items;
    }
    // A code goes to the phone when given; an empty one sends none, not the code of the run before.
    rig.phone.setServiceCode("123456");
    ASSERT_EQ(layer.BackupAllNV(rig.path("all.brt"), 3, "123456"), 1);
    ASSERT_EQ(layer.BackupAllNV(rig.path("all.brt"), 3, ""), 1);
    EXPECT_EQ(rig.phone.serviceCodeAttempts(), std::vector<std::string>{"123456"});
    EXPECT_EQ(layer.RestoreNV(rig.path("missing.brt"), ""), -1);
    // A first run below the bar (one of three refused) runs again, and the second one counts.
    rig.phone.clearNvWrites();
    rig.phone.setNvWriteStatus(1, 7, 1);
    EXPECT_EQ(layer.RestoreNV(rig.path("all.brt"), ""), 1);
    EXPECT_EQ(rig.phone.nvWrites().size(), 6u);
    // Items the phone refuses to take fail the restore, the second run included.
    for (uint16_t id : {1, 2, 3}) rig.phone.setNvWriteStatus(id, 7);
    EXPECT_EQ(layer.RestoreNV(rig.path("all.brt"), ""), -1);
}

}  // namespace
}  // namespace vanteltest
