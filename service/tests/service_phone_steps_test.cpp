// The service engine's steps against a simulated phone, beside the end-user engine's: a phone in
// diagnostic mode without a programmer, a phone that never comes back, a phone short of space, the
// NV restore run once more, the "all" backup's range, and a CEFS download that leaves the phone
// without its IMEI.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "demo_package.h"
#include "engine/reporting.h"
#include "nvtools/brt_file.h"
#include "phone_rig.h"
#include "service/service_messages.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A small demo package, for a programmer the simulated boot loader starts and images to write.
const demopkg::DemoPackage& Demo() {
    static const demopkg::DemoPackage package = [] {
        demopkg::DemoOptions o;
        o.kind = 5;
        o.scale = 0.01;
        std::string error;
        auto built = demopkg::BuildDemoPackage(o, &error);
        if (!built) throw std::runtime_error(error);
        return *built;
    }();
    return package;
}

// The engine holding a phone's diagnostic port, with the libraries' waits short and the fixed
// pauses recorded, or slept at a hundredth when the phone must have time to come back.
struct StepRig : enginetest::PhoneEngineRig {
    PauseList pauseList;
    platform::ScaledSleeper scaled{0.01};

    explicit StepRig(Program p, bool sleepScaled = false) : PhoneEngineRig(MakerFor(p)) {
        if (sleepScaled)
            platform::SetSleeper(&scaled);
        else
            platform::SetSleeper(&pauseList);
        streamdl::KlibProfile klib = p == Program::Service ? streamdl::ServiceProfile() : streamdl::EndUserProfile();
        klib.replyWait = milliseconds(300);
        klib.lateReplyGrace = milliseconds(50);
        klib.openPause = milliseconds(0);
        streamdl::SetProfile(klib);
        phone.setResetBehaviour(milliseconds(60));
        Reports::Get().Clear();
    }
    ~StepRig() { streamdl::SetProfile(streamdl::EndUserProfile()); }
    // The demo package's images as loose files of the work directory, then the search.
    void PlaceImages(const std::vector<std::pair<int, std::string>>& slots) {
        for (const auto& [slot, name] : slots) {
            const Bytes& b = Demo().slots[static_cast<size_t>(slot)];
            testsupport::WriteFile(path(name), std::string(b.begin(), b.end()));
        }
        engine->SearchForFiles(0);
    }
    bool Logged(const std::string& line) const { return Has(LogTexts(), line); }
    // The diagnostic requests of one command byte.
    size_t Requests(uint8_t command) const {
        size_t n = 0;
        for (const phonesim::Request& r : phone.requests(phonesim::Port::Diag))
            if (!r.bytes.empty() && r.bytes[0] == command) ++n;
        return n;
    }
};

const std::vector<std::pair<int, std::string>> kSoftware = {
    {KLIB_SLOT_PARTITION_TABLE, "partition.mbn"}, {KLIB_SLOT_AMSS, "amss.mbn"}, {KLIB_SLOT_AMSS_HEADER, "amsshd.mbn"}};

// A phone in diagnostic mode whose platform has no programmer is never switched to download mode
// (it would stay there with nothing to start): the download fails before it asks the phone anything.
TEST(ServicePhoneSteps, NoProgrammerNoSwitchToDownloadMode) {
    struct Case {
        const char* name;
        std::function<int(engine::CUpdateEngine&)> step;
        std::vector<std::pair<int, std::string>> images;
        std::vector<Message> messages;
        std::string errorLine;
    };
    const Case cases[] = {
        {"software",
         [](engine::CUpdateEngine& e) { return e.DownloadSW(); },
         kSoftware,
         {{912, "Downloading software ..."}, {812, "Error during downloading software"}},
         "Function: DownloadSW(): ERROR"},
        {"CEFS",
         [](engine::CUpdateEngine& e) { return e.DownloadCEFS(); },
         {{KLIB_SLOT_PARTITION_TABLE, "partition.mbn"}, {KLIB_SLOT_CEFS, "KALVO_EU01_GEN_0007.Qvcefs"}},
         {{913, "Downloading CEFS ..."}, {813, "Error during downloading CEFS"}},
         "Function: DownloadCEFS(): ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepRig rig(Program::Service);
        rig.PlaceImages(c.images);
        // Only nprg6275.hex is there; the phone's build id names the platform of nprg6280.hex.
        testsupport::WriteFile(rig.path("nprg6275.hex"), ":00000001FF\n");
        ServiceProbe& e = Probe(*rig.engine);
        e.SearchForFiles(0);
        e.mobileModel = 209;
        e.BuildIdRead();
        e.packageHasVersionInfo = true;
        Reports::Get().Clear();
        rig.phone.clearRequests();

        EXPECT_EQ(c.step(e), -1);
        EXPECT_EQ(MessagesOf({812, 813, 912, 913}), c.messages);
        EXPECT_TRUE(rig.Logged("\tNo flash programmer for this phone"));
        EXPECT_TRUE(rig.Logged(c.errorLine));
        EXPECT_TRUE(rig.phone.requests(phonesim::Port::Diag).empty());
        EXPECT_EQ(rig.phone.mode(phonesim::Port::Diag), phonesim::Mode::Hdlc);
    }
}

// Records the pauses; from the wait for a phone back from its download on, the phone is gone for
// good and its absence need not cost each ping long.
struct QuickOnceGone : platform::Sleeper {
    PauseList list;
    void SleepFor(platform::Millis d) override {
        list.SleepFor(d);
        if (d != milliseconds(15000)) return;
        streamdl::KlibProfile quick = streamdl::CurrentProfile();
        quick.replyWait = milliseconds(5);
        quick.lateReplyGrace = milliseconds(0);
        streamdl::SetProfile(quick);
    }
};

// A phone that never comes back from its software download: 15 s, then a try every 2 s, 60 of
// them for the service engine (120 for the end-user engine), then 801.
TEST(ServicePhoneSteps, APhoneThatNeverComesBack) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        StepRig rig(p);
        rig.PlaceImages(kSoftware);
        const Bytes& hex = Demo().slots[KLIB_SLOT_PROGRAMMER_HEX];
        testsupport::WriteFile(rig.path("nprg6275.hex"), std::string(hex.begin(), hex.end()));
        rig.engine->SearchForFiles(0);
        rig.engine->mobileModel = 226;
        if (p == Program::Service) Probe(*rig.engine).BuildIdRead();
        rig.engine->packageHasVersionInfo = true;
        rig.phone.setResetBehaviour(phonesim::ResetKind::Streaming, phonesim::ResetBehaviour{phonesim::kForever});
        QuickOnceGone sleeper;
        platform::SetSleeper(&sleeper);
        Reports::Get().Clear();

        EXPECT_EQ(rig.engine->DownloadSW(), -1);

        const std::vector<long long> pauses = sleeper.list.Take();
        const auto wait = std::find(pauses.begin(), pauses.end(), 15000);
        ASSERT_NE(wait, pauses.end());
        const std::vector<long long> after(wait + 1, pauses.end());
        if (p == Program::Service) {
            // A ping a try and nothing else: the port number opened afresh asks for no pause.
            EXPECT_EQ(after, std::vector<long long>(60, 2000));
        } else {
            // Each try also looks for the phone on the ports listed then, with pauses of its own.
            EXPECT_EQ(std::count(after.begin(), after.end(), 2000), 120);
        }
        EXPECT_EQ(Messages().back(), (Message{801, "No phone connected"}));
        EXPECT_TRUE(rig.Logged("Function: DownloadSW(), reset, no phone connected"));
        // The programmer was reset after taking every image.
        EXPECT_EQ(rig.phone.programmerRecord().resets, 1);
    }
}

// A restore below the bar: the service engine runs it once more, and only a second run that passes
// the bar too counts; the end-user engine refuses it at once.
TEST(ServicePhoneSteps, TheRestoreRunOnceMore) {
    enum class Fault { None, FirstRunOnly, Always, SecondRunAll };
    struct Case {
        const char* name;
        Fault fault;
        int service, endUser;        // BRTRestore's result
        size_t serviceWrites;        // NV writes the service engine made
        std::string serviceLine, endUserLine;
    };
    const Case cases[] = {
        {"all at once", Fault::None, 0, 0, 20, "Function: CKorvelNVRestore(): DONE 1", "Function: CKorvelNVRestore(): DONE 1"},
        {"85 %, then 100 %", Fault::FirstRunOnly, 0, -1, 40, "Function: CKorvelNVRestore(): DONE 2",
         "Function: CKorvelNVRestore(): ERROR, less percantage"},
        {"85 %, then 85 %", Fault::Always, -1, -1, 40, "Function: CKorvelNVRestore(): ERROR 2",
         "Function: CKorvelNVRestore(): ERROR, less percantage"},
        {"85 %, then 0 %", Fault::SecondRunAll, -1, -1, 40, "Function: CKorvelNVRestore(): ERROR 2",
         "Function: CKorvelNVRestore(): ERROR, less percantage"},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(p)) + ": " + c.name);
            StepRig rig(p);
            nvtools::CNVItemList items;
            for (int id = 10; id < 30; ++id) {
                const Bytes data = Pattern(128, static_cast<uint8_t>(id));
                items.Add(nvtools::CNVItem(data.data(), 128, id));
            }
            ASSERT_TRUE(nvtools::WriteBrtFile(items, rig.path(rig.engine->brtFileName)));
            for (uint16_t id = 10; id < 30; ++id) {
                const bool oneOfThree = id < 13;  // 17 of 20 taken: 85 %
                if (c.fault == Fault::FirstRunOnly && oneOfThree) rig.phone.setNvWriteStatus(id, 5, 1);
                if (c.fault == Fault::Always && oneOfThree) rig.phone.setNvWriteStatus(id, 5);
                if (c.fault == Fault::SecondRunAll) rig.phone.setNvWriteStatus(id, 5, -1, oneOfThree ? 0 : 1);
            }
            const bool service = p == Program::Service;

            const int result = rig.engine->BRTRestore();

            EXPECT_EQ(result, service ? c.service : c.endUser);
            // The service engine announces the step; either fails it with one message.
            std::vector<Message> told;
            if (service) told.emplace_back(922, "Restoring BRT ...");
            if (result < 0) told.emplace_back(822, "Error during restoring BRT");
            EXPECT_EQ(Messages(), told);
            EXPECT_TRUE(rig.Logged(service ? c.serviceLine : c.endUserLine));
            EXPECT_EQ(rig.phone.nvWrites().size(), service ? c.serviceWrites : 20u);
            EXPECT_TRUE(rig.Logged(result == 0 ? "Function: BRTRestore(): DONE" : "Function: BRTRestore(): ERROR"));
        }
    }
}

// A phone short of free space: the service engine tells the program itself, the end-user engine
// only logs it.
TEST(ServicePhoneSteps, APhoneShortOfSpace) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        StepRig rig(p);
        rig.phone.setEfsAvailableBlocks(1);  // 512 bytes free

        EXPECT_EQ(rig.engine->FreeMobileSpaceCondition(1000), -1);

        const std::vector<Message> told{{828, "Not enough space on the mobile phone to perform software update"}};
        EXPECT_EQ(Messages(), p == Program::Service ? told : std::vector<Message>{});
        EXPECT_TRUE(rig.Logged("Function: FreeMobileSpaceCondition(): ERROR, not enought space"));
    }
}

// The "all" backup reads NV ids 0 to 3,600 for the service engine (into the IMEI's .brt file)
// and never 3,601; the end-user engine asks up to 4,500, which the worker caps at 4,000.
TEST(ServicePhoneSteps, TheAllBackupsRange) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        StepRig rig(p);
        for (const uint16_t id : {5, 3600, 3601, 4000}) rig.phone.setNvItem(id, Pattern(128, static_cast<uint8_t>(id)));
        rig.phone.clearRequests();

        ASSERT_EQ(rig.engine->BRTBackup(0), 0);

        uint16_t highest = 0;
        for (const phonesim::Request& r : rig.phone.requests(phonesim::Port::Diag))
            if (r.bytes.size() >= 3 && r.bytes[0] == 0x26)
                highest = std::max<uint16_t>(highest, static_cast<uint16_t>(r.bytes[1] | r.bytes[2] << 8));
        EXPECT_EQ(highest, p == Program::Service ? 3600 : 4000);
        nvtools::CNVItemList saved;
        ASSERT_TRUE(nvtools::ReadBrtFile(rig.path("12345678901234.brt"), saved));
        std::vector<int> ids;
        for (int i = 0; i < saved.GetCount(); ++i) ids.push_back(saved.GetAt(i)->GetId());
        EXPECT_EQ(ids, p == Program::Service ? (std::vector<int>{5, 3600}) : (std::vector<int>{5, 3600, 3601, 4000}));
    }
}

// What the program writes into the question's text.
std::string g_answer;
int64_t Answering(int progress, int code, const char* text) {
    Reports::Callback(progress, code, text);
    if (code == service::msg::kChooseBackupFile) std::strcpy(const_cast<char*>(text), g_answer.c_str());
    return 0;
}

// A phone taken in download mode whose CEFS image carries no IMEI: the service engine asks the
// program for the backup file to use, keeps the whole path it is given and restores from that
// file (not from one of the same name in the work directory); the end-user engine gives up.
TEST(ServicePhoneSteps, ACefsDownloadThatLosesTheImei) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        StepRig rig(p, /*sleepScaled=*/true);
        rig.PlaceImages({{KLIB_SLOT_PARTITION_TABLE, "partition.mbn"}, {KLIB_SLOT_CEFS, "KALVO_EU01_GEN_0007.Qvcefs"}});
        const Bytes& hex = Demo().slots[KLIB_SLOT_PROGRAMMER_HEX];
        testsupport::WriteFile(rig.path("nprg6250sec.hex"), std::string(hex.begin(), hex.end()));
        rig.engine->SearchForFiles(0);
        // The phone's backup in another folder, and another phone's of the same name here.
        const Bytes mine = Pattern(128, 0x11);
        const Bytes others = Pattern(128, 0x99);
        nvtools::CNVItemList items;
        items.Add(nvtools::CNVItem(mine.data(), 128, 42));
        fs::create_directory(rig.path("backups"));
        ASSERT_TRUE(nvtools::WriteBrtFile(items, rig.path("backups/354678901234567.brt")));
        nvtools::CNVItemList other;
        other.Add(nvtools::CNVItem(others.data(), 128, 42));
        ASSERT_TRUE(nvtools::WriteBrtFile(other, rig.path("354678901234567.brt")));
        g_answer = rig.path("backups/354678901234567.brt");
        rig.engine->_SetCallBack(&Answering);

        rig.phone.setCefsErasesImei(true);
        rig.phone.setMode(phonesim::Port::Diag, phonesim::Mode::Download);
        rig.engine->emergencyDl = 1;
        rig.engine->imei.clear();
        rig.engine->brtFileName.clear();
        if (p == Program::Service) Probe(*rig.engine).DownloadModeCheck(2, false);
        Reports::Get().Clear();

        const int cefs = rig.engine->DownloadCEFS();

        EXPECT_EQ(rig.phone.imei(), "");
        const std::vector<Message> asked = MessagesOf({827, 980});
        if (p == Program::EndUser) {
            EXPECT_EQ(cefs, -1);
            EXPECT_EQ(asked, (std::vector<Message>{{827, "Can not read IMEI"}}));
            continue;
        }
        ASSERT_EQ(cefs, 0);
        EXPECT_EQ(asked, (std::vector<Message>{{827, "Can not read IMEI"}, {980, "*.brt"}}));
        EXPECT_EQ(rig.engine->brtFileName, g_answer);
        EXPECT_EQ(rig.engine->smsFileName, "354678901234567.ini");
        ASSERT_EQ(rig.engine->BRTRestore(), 0);
        EXPECT_EQ(rig.phone.nvItem(42)->data, mine);
    }
}

}  // namespace
