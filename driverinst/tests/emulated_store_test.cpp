/*
 * Drives the emulated store on real files in a temporary folder and checks both what is left on
 * disk and the error code a failed call leaves for the thread. The tests plant decoys, such as
 * links, fifos, folders and names in other case, to show which entries the store accepts as its
 * own. Device tests write the list through AddDevice and read it back through Devices, ListDevices
 * or DumpStore. The last test covers how settings choose between the emulated and the Linux store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "driverinst/linux_store.h"
#include "platform/settings.h"
#include "store_test_util.h"

namespace driverinst {
namespace {

using testing::EmulatedFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Uses lstat so that a link counts as itself, even when its target is gone, and a fifo is looked
// at without being opened.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A number is free only when neither its .inf nor its .pnf exists, in any case. zser gets 0 and
// keeps it when installed again; OEM1.PNF blocks 1, so zmdm gets 2; oem0.inf still blocks 0 after
// its .pnf is removed, so zusb gets 3.
TEST(EmulatedStoreTest, InstallKeepsOneCopyPerInfAndNumbersNewOnesFromTheLowestFree) {
    EmulatedFixture f;
    WriteFile(f.dir / "zser.inf", "zser bytes");
    WriteFile(f.dir / "zmdm.inf", "zmdm bytes");
    WriteFile(f.dir / "zusb.inf", "zusb bytes");
    WriteFile(f.root + "/Inf/OEM1.PNF", "a .pnf left alone keeps its number taken");
    // Under this mask a newly created file would lose its group and other bits, so the 0644
    // checked below shows that the store sets the mode itself. The mask holds for the whole
    // process and is put back right after the install.
    const mode_t old = ::umask(077);
    std::string first, again, second, third;
    EXPECT_TRUE(f.store.InstallInf(f.dir / "zser.inf", first));
    ::umask(old);
    EXPECT_TRUE(f.store.InstallInf(f.dir / "zser.inf", again));
    EXPECT_TRUE(f.store.InstallInf(f.dir / "zmdm.inf", second));
    fs::remove(f.root + "/Inf/oem0.pnf");  // the .inf alone still holds number 0
    EXPECT_TRUE(f.store.InstallInf(f.dir / "zusb.inf", third));

    EXPECT_EQ(first, f.root + "/Inf/oem0.inf");
    EXPECT_EQ(again, first);
    EXPECT_EQ(second, f.root + "/Inf/oem2.inf");
    EXPECT_EQ(third, f.root + "/Inf/oem3.inf");
    EXPECT_EQ(ReadFile(second), "zmdm bytes");
    EXPECT_NE(ReadFile(f.root + "/Inf/oem2.pnf").find("zmdm.inf"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    std::string found;
    EXPECT_TRUE(f.store.FindInstalledCopy(f.dir / "zmdm.inf", found));
    EXPECT_EQ(found, second);
}

TEST(EmulatedStoreTest, InstalledCopyIsARegularOemFileWithTheSameBytes) {
    EmulatedFixture f;
    WriteFile(f.dir / "zser.inf", "zser bytes");
    // Each decoy fails on one point: this one has the right bytes under the wrong name, oem4.inf
    // only begins with the right bytes, and oem5.inf is a link to the source itself.
    WriteFile(f.root + "/Inf/zser.inf", "zser bytes");        // not an oem*.inf name
    WriteFile(f.root + "/Inf/oem4.inf", "zser bytes plus");  // other bytes
    ASSERT_EQ(::symlink((f.dir / "zser.inf").c_str(), (f.root + "/Inf/oem5.inf").c_str()), 0);
    std::string copy;
    EXPECT_FALSE(f.store.FindInstalledCopy(f.dir / "zser.inf", copy));
    EXPECT_EQ(LastStoreError(), ENOENT);

    // The name matches without regard to case, and the path returned keeps the spelling on disk.
    WriteFile(f.root + "/Inf/OEM7.INF", "zser bytes");
    EXPECT_TRUE(f.store.FindInstalledCopy(f.dir / "zser.inf", copy));
    EXPECT_EQ(copy, f.root + "/Inf/OEM7.INF");
}

TEST(EmulatedStoreTest, SourceMustBeARegularFile) {
    EmulatedFixture f;
    // With no writer, a plain blocking open of this fifo would hang the test instead of failing.
    ASSERT_EQ(::mkfifo((f.dir / "fifo.inf").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((f.dir / "folder.inf").c_str(), 0700), 0);
    const std::pair<std::string, int> cases[] = {{"missing.inf", ENOENT}, {"fifo.inf", EINVAL}, {"folder.inf", EINVAL}};
    for (const auto& [name, error] : cases) {
        std::string copy;
        EXPECT_FALSE(f.store.InstallInf(f.dir / name, copy)) << name;
        EXPECT_EQ(LastStoreError(), error) << name;
        EXPECT_EQ(copy, "");
    }
    EXPECT_FALSE(Exists(f.root + "/Inf/oem0.inf"));
}

TEST(EmulatedStoreTest, ResolvesWindowsPathsIgnoringCaseAndRefusesEscapes) {
    EmulatedFixture f;
    WriteFile(f.root + "/Inf/qcusb.inf", "x");
    // Found paths come back in the spelling on disk, and either separator is accepted. Dot
    // components are refused even where they would lead back to an existing file, as in
    // Inf\..\Inf\qcusb.inf. Empty components (a doubled, leading or trailing separator) and drive
    // prefixes are refused too.
    const std::pair<std::string, std::string> cases[] = {
        {"Inf\\qcusb.inf", f.root + "/Inf/qcusb.inf"},
        {"inf\\QCUSB.INF", f.root + "/Inf/qcusb.inf"},
        {"INF/QcUsb.Inf", f.root + "/Inf/qcusb.inf"},
        {"system32\\DRIVERS", f.root + "/System32/drivers"},
        {"Inf\\missing.inf", ""},
        {"..\\win\\Inf\\qcusb.inf", ""},
        {"Inf\\..\\Inf\\qcusb.inf", ""},
        {".\\Inf\\qcusb.inf", ""},
        {"Inf\\\\qcusb.inf", ""},
        {"\\Inf\\qcusb.inf", ""},
        {"Inf\\qcusb.inf\\", ""},
        {"C:\\Inf\\qcusb.inf", ""},
        {"C:Inf\\qcusb.inf", ""},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(f.store.ResolvePath(path), expected) << path;
}

TEST(EmulatedStoreTest, DeletesOnlyRegularFilesInsideTheStore) {
    EmulatedFixture f;
    const std::string outside = f.dir / "outside.sys";
    WriteFile(outside, "keep");
    WriteFile(f.root + "/System32/drivers/zusbser.sys", "driver");
    WriteFile(f.root + "/Inf/qcusb.pnf", "pnf");
    ASSERT_EQ(::symlink(outside.c_str(), (f.root + "/System32/drivers/link.sys").c_str()), 0);
    ASSERT_EQ(::mkfifo((f.root + "/Inf/fifo.inf").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((f.root + "/Inf/folder.inf").c_str(), 0700), 0);
    // A folder of the store that is a link leads nowhere: the walk never follows it.
    ASSERT_EQ(::mkdir((f.dir / "elsewhere").c_str(), 0700), 0);
    WriteFile(f.dir / "elsewhere/x.sys", "keep");
    ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (f.root + "/System32/linked").c_str()), 0);

    struct Case {
        std::string path;
        bool deleted;
        int error;
    };
    // The order matters: the first case deletes zusbser.sys, so the third gets ENOENT for it. A
    // link as the last component gives ELOOP, one in the middle of the path ENOTDIR although x.sys
    // exists behind it. Paths that leave the store give EINVAL, whether written from the root or
    // relative to it.
    const Case cases[] = {
        {"system32\\DRIVERS\\ZUSBSER.SYS", true, 0},
        {f.root + "/Inf/qcusb.pnf", true, 0},
        {"System32\\drivers\\zusbser.sys", false, ENOENT},
        {"System32\\drivers\\link.sys", false, ELOOP},
        {"Inf\\fifo.inf", false, EPERM},
        {"Inf\\folder.inf", false, EISDIR},
        {"System32\\linked\\x.sys", false, ENOTDIR},
        {"..\\outside.sys", false, EINVAL},
        {f.root + "/../outside.sys", false, EINVAL},
        {outside, false, EINVAL},
        {"Inf", false, EISDIR},
    };
    for (const Case& c : cases) {
        // Several cases in a row expect EINVAL, so a code left by the case before could otherwise
        // pass for this one's.
        SetLastStoreError(0);
        EXPECT_EQ(f.store.DeleteStoreFile(c.path), c.deleted) << c.path;
        if (!c.deleted) {
            EXPECT_EQ(LastStoreError(), c.error) << c.path;
        }
    }
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_EQ(ReadFile(f.dir / "elsewhere/x.sys"), "keep");
    EXPECT_TRUE(Exists(f.root + "/System32/drivers/link.sys"));
    EXPECT_TRUE(Exists(f.root + "/Inf/fifo.inf"));
}

// The third AddDevice replaces the first device in place: it stays at index 0, takes the new ids
// in the order given, and loses its absent state and removal error.
TEST(EmulatedStoreTest, DeviceListKeepsOrderAndRefusesWhatItCannotHold) {
    EmulatedFixture f;
    ASSERT_TRUE(f.store.AddDevice({"USB\\VID_05C6&PID_6000\\5&1", {"b-id", "a-id"}, false, 13, 0}));
    ASSERT_TRUE(f.store.AddDevice({"second", {}, true, 0, 5}));
    ASSERT_TRUE(f.store.AddDevice({"USB\\VID_05C6&PID_6000\\5&1", {"c-id", "a-id", "b-id"}, true, 0, 0}));
    // Each text is tried as an instance id and as a hardware id. The last is one byte over the
    // limit of 150. Two devices at the end show that no refused call added "ok".
    const std::vector<std::string> refused = {"", "a]b", "a[b", "line\nbreak", "semi;colon", "hash#", " padded",
                                              std::string(151, 'x')};
    for (const auto& text : refused) {
        EXPECT_FALSE(f.store.AddDevice({text, {"id"}, true, 0, 0})) << text;
        EXPECT_FALSE(f.store.AddDevice({"ok", {"id", text}, true, 0, 0})) << text;
    }
    const auto devices = f.store.Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instanceId, "USB\\VID_05C6&PID_6000\\5&1");
    EXPECT_EQ(devices[0].hardwareIds, (std::vector<std::string>{"c-id", "a-id", "b-id"}));
    EXPECT_TRUE(devices[0].present);
    EXPECT_EQ(devices[0].removeError, 0);
    EXPECT_EQ(devices[1].hwidError, 5);

    std::vector<StoreDevice> present;
    ASSERT_TRUE(f.store.ListDevices(true, present));
    ASSERT_EQ(present.size(), 2u);
    // Unreadable ids do not fail the listing; the error travels with the device.
    EXPECT_EQ(present[1].hardwareIdError, 5);
    EXPECT_TRUE(f.store.RemoveDevice(present[0]));
    EXPECT_FALSE(f.store.RemoveDevice(present[0]));
    EXPECT_EQ(LastStoreError(), ENODEV);
    ASSERT_EQ(f.store.Devices().size(), 1u);
    EXPECT_EQ(f.store.Devices()[0].instanceId, "second");
}

// Devices and INF files are added in reverse, so the dump must sort them itself. The link's target
// does not exist, yet the link is listed and marked.
TEST(EmulatedStoreTest, DumpShowsDevicesAndFilesSorted) {
    EmulatedFixture f;
    ASSERT_TRUE(f.store.AddDevice({"z-dev", {"USB\\B"}, false, 0, 0}));
    ASSERT_TRUE(f.store.AddDevice({"a-dev", {"USB\\A", "USB\\A2"}, true, 0, 0}));
    WriteFile(f.root + "/Inf/oem1.inf", "");
    WriteFile(f.root + "/Inf/oem0.inf", "");
    WriteFile(f.root + "/System32/drivers/zusbser.sys", "");
    ASSERT_EQ(::symlink("/nowhere", (f.root + "/System32/drivers/a.sys").c_str()), 0);
    EXPECT_EQ(f.store.DumpStore(),
              "Devices:\n"
              "  [a-dev] present: USB\\A USB\\A2\n"
              "  [z-dev] absent: USB\\B\n"
              "Inf:\n"
              "  oem0.inf\n"
              "  oem1.inf\n"
              "System32/drivers:\n"
              "  a.sys (link)\n"
              "  zusbser.sys\n");
}

TEST(EmulatedStoreTest, WindowsFolderStateAndAccess) {
    testsupport::TempDir dir;
    EmulatedDriverStore missing(dir / "none");
    std::string reason;
    EXPECT_EQ(missing.WindowsDirectoryState(), DriverStore::WindowsFolder::Missing);
    EXPECT_FALSE(missing.CheckAccess(reason));

    WriteFile(dir / "file", "");
    EXPECT_EQ(EmulatedDriverStore(dir / "file").WindowsDirectoryState(), DriverStore::WindowsFolder::Missing);

    EmulatedDriverStore store(dir / "win");
    ASSERT_TRUE(store.CreateFolders());
    EXPECT_EQ(store.WindowsDirectoryState(), DriverStore::WindowsFolder::Present);
    EXPECT_TRUE(store.CheckAccess(reason)) << reason;

    fs::remove(dir / "win/Inf");
    EXPECT_FALSE(store.CheckAccess(reason));
    EXPECT_NE(reason.find("Inf"), std::string::npos);
    // The upper-case name stands in for the removed Inf, and mode 0555 denies writing. Once the
    // mode is 0755, access is granted, which shows that the folder is matched without regard to
    // case.
    ASSERT_EQ(::mkdir((dir / "win/INF").c_str(), 0555), 0);
    if (::geteuid() != 0) {
        EXPECT_FALSE(store.CheckAccess(reason));  // root may write anywhere
    }
    ::chmod((dir / "win/INF").c_str(), 0755);
    EXPECT_TRUE(store.CheckAccess(reason)) << reason;
}

TEST(OpenDriverStoreTest, SettingsChooseTheStore) {
    struct Case {
        std::string text;
        std::string describes;  // empty: no store
        std::string error;
    };
    // Empty settings give the Linux store at the real root, so the test only calls Describe on
    // what it opens. The emulated store has no default root: leaving it out is an error that names
    // the key, and an unknown kind is quoted in the message.
    const Case cases[] = {
        {"", "below /", ""},
        {"[driverstore]\nkind = linux\nroot = /tmp/fake\n", "below /tmp/fake", ""},
        {"[driverstore]\nkind = emulated\nroot = /tmp/win\n", "/tmp/win", ""},
        {"[driverstore]\nkind = emulated\n", "", "root"},
        {"[driverstore]\nkind = windows\nroot = /tmp/win\n", "", "\"windows\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto store = OpenDriverStore(platform::Settings::FromText(c.text), error);
        if (c.describes.empty()) {
            EXPECT_EQ(store, nullptr);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            ASSERT_NE(store, nullptr) << error;
            EXPECT_NE(store->Describe().find(c.describes), std::string::npos) << store->Describe();
        }
    }
}

}  // namespace
}  // namespace driverinst
