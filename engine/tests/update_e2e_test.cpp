// Whole updates of a simulated phone through the Engine_ functions, from the demo package: the
// end-user run as it should go, and the runs that must lose nothing when the phone is unplugged,
// never comes back from its reset, or gives too few of its NV items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "nvtools/korvel_nv.h"
#include "update_e2e_rig.h"

namespace {

using e2etest::Bytes;
using e2etest::SmallPackage;
using e2etest::UpdateRig;
using enginetest::Reports;
using phonesim::Millis;
namespace fs = std::filesystem;

std::vector<std::string> Texts(const std::vector<enginetest::Report>& reports) {
    std::vector<std::string> texts;
    for (const auto& r : reports)
        if (!r.text.empty()) texts.push_back(std::to_string(r.code) + " " + r.text);
    return texts;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The log's lines without their date and time.
std::vector<std::string> LogTexts(const UpdateRig& rig) {
    return enginetest::LogLineTexts(testsupport::ReadFile(rig.path(engine::kLogFileName)));
}

class WholeUpdate : public testing::TestWithParam<int> {};

TEST_P(WholeUpdate, ThePhoneEndsWithThePackagesSoftwareItsOwnItemsAndTheNewFiles) {
    const int kind = GetParam();
    UpdateRig rig(SmallPackage(kind));
    rig.NewSoftwareResetsNvItems();

    EXPECT_EQ(UpdateRig::RunUpdate(), 0);

    const auto texts = Texts(Reports::Get().All());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "932 Downloading software: SUCCESSFUL");
    EXPECT_EQ(rig.ImagesNotExact(), std::vector<std::string>{});
    // The new software's defaults were there and the restore wrote every item back over them.
    EXPECT_EQ(rig.NvItemsChanged(), std::vector<uint16_t>{});
    EXPECT_FALSE(rig.phone.nvWrites().empty());
    for (const demopkg::PhoneFile& f : rig.package.efsFiles)
        EXPECT_EQ(rig.phone.efsFile(f.path), std::optional<Bytes>(f.bytes)) << f.path;
    for (const demopkg::PhoneFile& f : rig.package.unwantedFiles) EXPECT_FALSE(rig.phone.efsExists(f.path)) << f.path;
    for (const std::string& folder : rig.package.unwantedFolders) EXPECT_FALSE(rig.phone.efsExists(folder)) << folder;
    for (const demopkg::PhoneFile& f : rig.package.keptFiles)
        EXPECT_EQ(rig.phone.efsFile(f.path), std::optional<Bytes>(f.bytes)) << f.path;
    // The new software runs: the phone reports the package's version record as its model string.
    EXPECT_EQ(rig.phone.buildId().modelText, rig.package.versionRecord);
    EXPECT_TRUE(fs::is_regular_file(rig.path(rig.BrtName())));

    // Kind 5 wrote its parts into the work folder; the engine removes them at exit.
    std::vector<std::string> partFiles;
    for (const auto& part : rig.package.recipe.parts)
        if (part.type != UCE_PART_NEVER_DELIVERED) partFiles.push_back(rig.path(part.name));
    for (const std::string& f : partFiles) EXPECT_EQ(fs::exists(f), kind == 5) << f;
    Engine_BeforeExit();
    for (const std::string& f : partFiles) EXPECT_FALSE(fs::exists(f)) << f;

    const auto log = LogTexts(rig);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "Function: _SetCallBack() ...");
    EXPECT_TRUE(Has(log, rig.env.dir().path()));
    EXPECT_TRUE(Has(log, "Function: _Update(): DONE"));
    EXPECT_EQ(log.back(), "Function: _BeforeExit(): DONE");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeUpdate, testing::Values(7, 5),
                         [](const testing::TestParamInfo<int>& info) { return "Kind" + std::to_string(info.param); });

// A phone unplugged halfway through its software comes back in its boot loader; the program is
// started again and finds it there.
TEST(UpdateReliability, AnUnpluggedPhoneIsFinishedByTheNextRunAndItsBackupStays) {
    UpdateRig rig(SmallPackage(7, /*withCefs=*/false));
    // The first run fails before any 15 s wait: the defaults come with the second run's software.
    rig.NewSoftwareResetsNvItems();
    rig.phone.unplugAfterStreamBytes(rig.ImageBytes() / 2, e2etest::kResetDown, phonesim::Mode::Download);

    EXPECT_EQ(UpdateRig::RunUpdate(), -1);
    EXPECT_TRUE(Has(Texts(Reports::Get().All()), "812 Error during downloading software"));
    ASSERT_NE(engine::CurrentEngine(), nullptr);
    EXPECT_EQ(engine::CurrentEngine()->emergencyDl, 1);
    EXPECT_FALSE(rig.ImagesNotExact().empty());
    const std::string brt = rig.path(rig.BrtName());
    ASSERT_TRUE(fs::is_regular_file(brt));
    const std::string backup = testsupport::ReadFile(brt);
    ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
    ASSERT_EQ(rig.phone.mode(phonesim::Port::Diag), phonesim::Mode::Download);

    UpdateRig::RestartProgram();
    const size_t firstRunLog = LogTexts(rig).size();
    rig.phone.clearNvWrites();
    const int second = UpdateRig::RunUpdate();

    const auto texts = Texts(Reports::Get().All());
    EXPECT_TRUE(Has(texts, "904 Phone in DOWNLOAD mode (EMERGENCY DL)"));
    EXPECT_EQ(rig.ImagesNotExact(), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadFile(brt), backup);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(texts.back(), "932 Downloading software: SUCCESSFUL");
    // The items come back from the first run's file: this run never saw them.
    EXPECT_EQ(rig.NvItemsChanged(), std::vector<uint16_t>{});
    EXPECT_FALSE(rig.phone.nvWrites().empty());
    const auto log = LogTexts(rig);
    const std::vector<std::string> secondRun(log.begin() + static_cast<long>(firstRunLog), log.end());
    EXPECT_FALSE(Has(secondRun, "Function: BRTBackup() ..."));
}

// A whole list backup taken by hand on the phone's diagnostic port.
std::string BackupOf(UpdateRig& rig, const std::string& brtName) {
    const std::string list = rig.path("list.csv");
    for (const auto& part : rig.package.recipe.parts)
        if (part.name == "backup_nv.csv") testsupport::WriteFile(list, std::string(part.bytes.begin(), part.bytes.end()));
    ResourceContext h = KLIB_OpenPort(static_cast<uint16_t>(rig.phone.comNumber(phonesim::Port::Diag)));
    EXPECT_NE(h, nullptr);
    {
        nvtools::CKorvelNV worker;
        worker.SetHandle(h);
        worker.SetFiles(list, rig.path(brtName));
        short saved = 0;
        int percent = 0;
        EXPECT_EQ(worker.Backup(&saved, &percent), 1);
        EXPECT_EQ(percent, 100);
    }
    KLIB_ClosePort(h);
    fs::remove(list);
    return testsupport::ReadFile(rig.path(brtName));
}

TEST(UpdateReliability, APhoneThatNeverComesBackFromItsResetLeavesTheBackupOnDisk) {
    UpdateRig rig(SmallPackage(7));
    const std::string before = BackupOf(rig, "before.brt");
    rig.NewSoftwareResetsNvItems();
    // The phone stays away after the software download; its absence need not cost each ping long.
    rig.phone.setResetBehaviour(phonesim::ResetKind::Streaming, phonesim::ResetBehaviour{phonesim::kForever});
    rig.pauses.Watch([reset = false](platform::Millis pause) mutable {
        if (reset || pause != e2etest::kSoftwareReturnPause) return;
        reset = true;
        streamdl::KlibProfile quick = streamdl::CurrentProfile();
        quick.replyWait = std::chrono::milliseconds(5);
        quick.lateReplyGrace = std::chrono::milliseconds(0);
        streamdl::SetProfile(quick);
    });

    EXPECT_EQ(UpdateRig::RunUpdate(), -1);

    const auto texts = Texts(Reports::Get().All());
    EXPECT_EQ(texts.back(), "801 No phone connected");
    EXPECT_TRUE(Has(LogTexts(rig), "Function: DownloadSW(), reset, no phone connected"));
    EXPECT_EQ(testsupport::ReadFile(rig.path(rig.BrtName())), before);
}

// A backup below the acceptance bar ends the update before the phone is switched to its boot
// loader, and the backup an earlier update left stays as it was.
class RefusedBackup : public testing::TestWithParam<int> {};

TEST_P(RefusedBackup, StopsBeforeAnyDownloadAndLeavesTheEarlierBackupAlone) {
    UpdateRig rig(SmallPackage(GetParam()));
    // 3 of the 14 listed items unreadable: 78 % read.
    for (size_t i = 0; i < 3; ++i) rig.phone.setNvStatus(rig.package.nvItems[i].id, 1);
    const std::string brt = rig.path(rig.BrtName());
    testsupport::WriteFile(brt, "the backup of an earlier update");
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(brt, earlier);

    EXPECT_EQ(UpdateRig::RunUpdate(), -1);

    const auto texts = Texts(Reports::Get().All());
    EXPECT_TRUE(Has(texts, "826 You have to many uninitialized NV-Items on your phone"));
    EXPECT_FALSE(Has(texts, "932 Downloading software: SUCCESSFUL"));
    EXPECT_EQ(rig.phone.programmerRecord().hellos, 0);
    EXPECT_EQ(rig.phone.programmerStarts(), 0);
    EXPECT_EQ(rig.phone.mode(phonesim::Port::Diag), phonesim::Mode::Hdlc);
    EXPECT_EQ(testsupport::ReadFile(brt), "the backup of an earlier update");
    EXPECT_EQ(fs::last_write_time(brt), earlier);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedBackup, testing::Values(7, 5),
                         [](const testing::TestParamInfo<int>& info) { return "Kind" + std::to_string(info.param); });

}  // namespace
