/*
 * Checks device removal, INF removal, error boxes and path splitting against an emulated store
 * kept in a folder. The device tests fill the list through Add, start one removal through Run, and
 * judge it by the printed lines, the boxes shown and the instance ids left. A removal walks the
 * list twice, first over every known device and then over those plugged in, so expected counts
 * depend on whether a device is present. The INF test compares dumps of the store instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "store_test_util.h"

namespace driverinst {
namespace {

using testing::Boxes;
using testing::CapturedOutput;
using testing::EmulatedFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

const std::string kWithRevision = "USB\\VID_05C6&PID_6000&REV_0000&MI_00";
const std::string kWithoutRevision = "USB\\VID_05C6&PID_6000&MI_00";

// Reads the ids back in file order. A list that cannot be read also gives an empty result, so the
// test that breaks the list looks at the boxes instead.
std::vector<std::string> InstanceIds(const EmulatedDriverStore& store) {
    std::vector<std::string> ids;
    for (const auto& d : store.Devices()) ids.push_back(d.instanceId);
    return ids;
}

class RemoveDevicesTest : public ::testing::Test {
protected:
    void Add(const std::string& instance, std::vector<std::string> ids, bool present = true, int removeError = 0,
             int hwidError = 0) {
        ASSERT_TRUE(f.store.AddDevice({instance, std::move(ids), present, removeError, hwidError}));
    }
    int Run(const std::string& id, int compareFlag = 1) {
        return RemoveDevicesByHardwareId(f.store, id, compareFlag, boxes.box(), out.file());
    }
    EmulatedFixture f;
    Boxes boxes;
    CapturedOutput out;
};

TEST_F(RemoveDevicesTest, MatchesWholeIdsIgnoringCase) {
    struct Case {
        std::string id;
        bool removed;
    };
    const Case cases[] = {
        {"USB\\Vid_05c6&Pid_6000&MI_00", true},
        {"usb\\vid_05c6&pid_6000&rev_0000&mi_00", true},
        {"USB\\Vid_05c6&Pid_6000", false},          // a prefix of both ids
        {"USB\\Vid_05c6&Pid_6000&MI_00&X", false},  // longer than both
        {"USB\\Vid_05c6&Pid_6000&MI_01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Rounds that remove the device need it back; after the others the same instance id is
        // replaced, so each run starts with exactly one device.
        Add("phone", {kWithRevision, kWithoutRevision});
        EXPECT_EQ(Run(c.id), 0);
        EXPECT_EQ(InstanceIds(f.store).empty(), c.removed);
    }
    EXPECT_TRUE(boxes.shown.empty());
}

// The first pass meets both devices and removes "gone"; the second meets "here" alone. Hence two
// lines for "gone" and one per pass for "here", with ids as the list spells them, not as the
// lower-case argument does.
TEST_F(RemoveDevicesTest, AbsentDeviceGoesInFirstPassAndIsNotMetAgain) {
    Add("gone", {"USB\\VID_1111&PID_2222"}, false);
    Add("here", {"USB\\VID_3333&PID_4444"}, true);
    EXPECT_EQ(Run("usb\\vid_1111&pid_2222"), 0);
    EXPECT_EQ(out.text(),
              "Compare device ID: [USB\\VID_1111&PID_2222]\n"
              "Found! [USB\\VID_1111&PID_2222]\n"
              "Compare device ID: [USB\\VID_3333&PID_4444]\n"
              "Compare device ID: [USB\\VID_3333&PID_4444]\n");
    EXPECT_EQ(InstanceIds(f.store), std::vector<std::string>{"here"});
    EXPECT_TRUE(boxes.shown.empty());
}

// "here" carries the given id, yet no "Found!" line and no removal follow. The absent device is
// listed in the first pass only, "here" with two ids in both: 1 + 2 + 2 = 5 lines.
TEST_F(RemoveDevicesTest, CompareFlagZeroOnlyLists) {
    Add("gone", {"USB\\VID_1111&PID_2222"}, false);
    Add("here", {kWithRevision, kWithoutRevision}, true);
    Add("no-ids", {}, true);
    Run(kWithoutRevision, 0);
    EXPECT_EQ(out.text(),
              "Compare device ID: [USB\\VID_1111&PID_2222]\n"
              "Compare device ID: [" + kWithRevision + "]\n"
              "Compare device ID: [" + kWithoutRevision + "]\n"
              "Compare device ID: [" + kWithRevision + "]\n"
              "Compare device ID: [" + kWithoutRevision + "]\n");
    EXPECT_EQ(InstanceIds(f.store), (std::vector<std::string>{"gone", "here", "no-ids"}));
}

// Both devices are absent, so only the first pass meets them and the failure gives one box, not
// two. "stuck" stands first, so the removal of "free" proves that the walk continued.
TEST_F(RemoveDevicesTest, FailedRemovalIsReportedAndTheWalkGoesOn) {
    Add("stuck", {kWithoutRevision}, false, EACCES);
    Add("free", {kWithoutRevision}, false);
    Run(kWithoutRevision);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].first, "CallClassInstaller(REMOVE) failed with error 13: Permission denied");
    EXPECT_EQ(boxes.shown[0].second, "Error");
    EXPECT_EQ(InstanceIds(f.store), std::vector<std::string>{"stuck"});
}

// Unlike a failed removal, unreadable ids stop the pass: "phone" matches but stands behind
// "broken", so it is neither compared nor removed.
TEST_F(RemoveDevicesTest, UnreadableIdsEndEachPass) {
    Add("broken", {kWithoutRevision}, true, 0, EIO);
    Add("phone", {kWithoutRevision}, true);
    Run(kWithoutRevision);
    ASSERT_EQ(boxes.shown.size(), 2u);  // one per pass
    EXPECT_EQ(boxes.shown[1].first, "GetDeviceRegistryProperty failed with error 5: Input/output error");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(InstanceIds(f.store), (std::vector<std::string>{"broken", "phone"}));
}

TEST_F(RemoveDevicesTest, ListThatCannotBeMadeIsReportedPerPass) {
    const std::string list = f.root + "/devices.ini";
    // Each entry puts something at the list's path that must not be read as a list. The fifo has
    // no writer, so a plain blocking open would hang, and the link leads to a valid list with a
    // matching id, so following it would print lines.
    const std::vector<std::pair<std::string, std::function<void()>>> lists = {
        {"not a list", [&] { WriteFile(list, "no section, no key\n"); }},
        {"key outside a device", [&] { WriteFile(list, "hardware_id = " + kWithoutRevision + "\n"); }},
        {"too large", [&] { WriteFile(list, "[phone]\n"); fs::resize_file(list, 5u << 20); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }},
        {"folder", [&] { ASSERT_EQ(::mkdir(list.c_str(), 0700), 0); }},
        {"link", [&] { ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), list.c_str()), 0); }},
    };
    for (const auto& [name, make] : lists) {
        SCOPED_TRACE(name);
        // mkfifo, mkdir and symlink fail on an existing name, so the previous round's entry goes
        // first.
        fs::remove_all(list);
        WriteFile(f.dir / "elsewhere", "[phone]\nhardware_id = " + kWithoutRevision + "\n");
        make();
        boxes.shown.clear();
        Run(kWithoutRevision);
        ASSERT_EQ(boxes.shown.size(), 2u);
        EXPECT_EQ(boxes.shown[0].first.rfind("EnumDeviceInfo failed with error ", 0), 0u) << boxes.shown[0].first;
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_NE(ReadFile(f.dir / "elsewhere"), "");
}

TEST(ReportLastErrorTest, FailedInstallShowsStepCodeAndSystemText) {
    EmulatedFixture f;
    Boxes boxes;
    std::string copy;
    ASSERT_FALSE(f.store.InstallInf(f.dir / "zser.inf", copy));
    // Follows the failed install directly: another failing store call on this thread would replace
    // the code.
    ReportLastError("ZSER.INF", boxes.box());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].first, "ZSER.INF failed with error 2: No such file or directory");
    EXPECT_EQ(boxes.shown[0].second, "Error");
}

TEST(RemoveInstalledInfTest, RemovesOnlyTheCopyOfThatInf) {
    EmulatedFixture f;
    WriteFile(f.dir / "zser.inf", "[Version]\nzser\n");
    WriteFile(f.dir / "zmdm.inf", "[Version]\nzmdm\n");
    std::string other;
    ASSERT_TRUE(f.store.InstallInf(f.dir / "zmdm.inf", other));
    // Taken with zmdm installed, so later equality shows that zser's two files are gone and zmdm's
    // names remain.
    const std::string before = f.store.DumpStore();

    EXPECT_EQ(RemoveInstalledInf(f.store, f.dir / "zser.inf"), 0);  // never installed
    EXPECT_EQ(f.store.DumpStore(), before);

    std::string copy;
    ASSERT_TRUE(f.store.InstallInf(f.dir / "zser.inf", copy));
    EXPECT_NE(RemoveInstalledInf(f.store, f.dir / "zser.inf"), 0);
    EXPECT_EQ(f.store.DumpStore(), before);
    EXPECT_EQ(RemoveInstalledInf(f.store, f.dir / "zser.inf"), 0);
}

TEST(ExtractDirectoryTest, KeepsDriveAndFolderWithTrailingSeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Program Files\\Pellan\\pellan.exe", "C:\\Program Files\\Pellan\\"},
        {"C:pellan.exe", "C:"},
        {"C:\\pellan.exe", "C:\\"},
        {"pellan.exe", ""},
        {"", ""},
        {"/usr/lib/phoneupd/pellan", "/usr/lib/phoneupd/"},
        {"dir/sub\\pellan", "dir/sub\\"},
        {"1:\\x", "1:\\"},  // no drive letter: the folder part only
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ExtractDirectory(path), expected) << path;
}

}  // namespace
}  // namespace driverinst
