/*
 * Runs the Linux driver store against an imitation of sysfs and the udev rules folder below a
 * temporary root, so no real device is involved. Effects are read back from files: an unbind
 * leaves the interface name in the driver's unbind file, and a rules install leaves a file in
 * rules.d and "change" in the uevent files of the devices. Failures are checked as a false result,
 * mostly with the errno kept in LastStoreError. Tests alter the tree after the fixture has built
 * it, and several put links where the store would write, then check that the link targets are
 * unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "driverinst/linux_store.h"
#include "store_test_util.h"

namespace driverinst {
namespace {

using testing::Boxes;
using testing::CapturedOutput;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// A fake root: the phone 1-2 (05c6:6000) with interfaces 1.0 on "option", 1.1 on "cdc_acm" and 1.2
// unbound, beside a root hub; a rules folder; the shipped files in their own folder.
class LinuxStoreTest : public ::testing::Test {
protected:
    LinuxStoreTest() {
        Device("usb1", "1d6b", "0002", "0606");
        Device("1-2", "05c6", "6000", "0000");
        Interface("1-2:1.0", "00", "option");
        Interface("1-2:1.1", "01", "cdc_acm");
        Interface("1-2:1.2", "02", "");
        fs::create_directories(root + "/etc/udev/rules.d");
        fs::create_directories(ship);
    }
    // The values end in a newline, as in sysfs, so the store has to strip it. The empty uevent
    // makes any later content proof of a write by the store.
    void Device(const std::string& name, const std::string& vendor, const std::string& product, const std::string& bcd) {
        const std::string d = devices + "/" + name;
        fs::create_directories(d);
        WriteFile(d + "/idVendor", vendor + "\n");
        WriteFile(d + "/idProduct", product + "\n");
        WriteFile(d + "/bcdDevice", bcd + "\n");
        WriteFile(d + "/uevent", "");
    }
    // An interface folder has no vendor or product files. The only tie to its device is the name,
    // where "1-2:1.1" belongs to "1-2", and the ids expected for it use that device's values.
    void Interface(const std::string& name, const std::string& number, const std::string& driver) {
        const std::string d = devices + "/" + name;
        fs::create_directories(d);
        WriteFile(d + "/bInterfaceNumber", number + "\n");
        WriteFile(d + "/uevent", "");
        // Without a driver link the interface counts as unbound.
        if (driver.empty()) return;
        const std::string driverFolder = root + "/sys/bus/usb/drivers/" + driver;
        fs::create_directories(driverFolder);
        WriteFile(driverFolder + "/unbind", "");
        // The link is relative, as in sysfs: four levels up from devices/1-2:1.0 is R/sys, which
        // gives R/sys/bus/usb/drivers/option.
        fs::create_symlink("../../../../bus/usb/drivers/" + driver, d + "/driver");
    }
    std::vector<std::string> Ids(const std::string& instance) {
        std::vector<StoreDevice> list;
        EXPECT_TRUE(store.ListDevices(false, list));
        for (const auto& d : list)
            if (d.instanceId == instance) return d.hardwareIds;
        // A marker that differs from an empty list, so a device that is missing cannot pass for
        // one that has no ids.
        return {"(no such device)"};
    }
    std::string Unbound(const std::string& driver) { return ReadFile(root + "/sys/bus/usb/drivers/" + driver + "/unbind"); }

    // The members below are initialised in this order and build on each other, so dir must stay
    // first and store last. Destruction runs backwards, which keeps the folder until the store is
    // gone.
    testsupport::TempDir dir;
    std::string root = dir / "root";
    std::string devices = root + "/sys/bus/usb/devices";
    std::string ship = dir / "ship";
    // The installed name is built from the INF's stem: zser.inf gives 70-phoneupd-zser.rules.
    std::string rules = root + "/etc/udev/rules.d/70-phoneupd-zser.rules";
    LinuxDriverStore store{root};
};

TEST_F(LinuxStoreTest, BuildsWindowsFormIdsForDevicesAndInterfaces) {
    // Ids are padded and put in upper case: revision "2" becomes REV_0002, interface "3" becomes
    // MI_03 and "abcd" becomes VID_ABCD. The more specific id, with its revision, comes first.
    Device("3-1", "abcd", "ef01", "2");  // short and lower-case hex
    Interface("3-1:1.3", "3", "");
    EXPECT_EQ(Ids("1-2"), (std::vector<std::string>{"USB\\VID_05C6&PID_6000&REV_0000", "USB\\VID_05C6&PID_6000"}));
    EXPECT_EQ(Ids("1-2:1.1"),
              (std::vector<std::string>{"USB\\VID_05C6&PID_6000&REV_0000&MI_01", "USB\\VID_05C6&PID_6000&MI_01"}));
    EXPECT_EQ(Ids("3-1"), (std::vector<std::string>{"USB\\VID_ABCD&PID_EF01&REV_0002", "USB\\VID_ABCD&PID_EF01"}));
    EXPECT_EQ(Ids("3-1:1.3"),
              (std::vector<std::string>{"USB\\VID_ABCD&PID_EF01&REV_0002&MI_03", "USB\\VID_ABCD&PID_EF01&MI_03"}));

    // Both listings must match, because an entry in this tree stands for a device that is plugged
    // in.
    std::vector<StoreDevice> all, present;
    ASSERT_TRUE(store.ListDevices(false, all));
    ASSERT_TRUE(store.ListDevices(true, present));
    ASSERT_EQ(all.size(), present.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].hardwareIds, present[i].hardwareIds);
}

TEST_F(LinuxStoreTest, UnreadableOrMalformedIdsAreReadErrors) {
    struct Case {
        std::string what;
        // Damages an entry that Device has just written correctly, so only the product id is
        // wrong.
        std::function<void(const std::string&)> spoil;
        int error;
    };
    // Content or a file type that cannot be an id gives EINVAL, and a missing file gives ENOENT.
    // "12345" fails for having more than four digits. The FIFO has no writer, so an ordinary
    // blocking open would hang the test.
    const Case cases[] = {
        {"no hex", [](const std::string& d) { WriteFile(d + "/idProduct", "zz\n"); }, EINVAL},
        {"too long", [](const std::string& d) { WriteFile(d + "/idProduct", "12345\n"); }, EINVAL},
        {"fifo", [](const std::string& d) { fs::remove(d + "/idProduct"); ::mkfifo((d + "/idProduct").c_str(), 0600); }, EINVAL},
        {"missing product", [](const std::string& d) { fs::remove(d + "/idProduct"); }, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device("4-1", "1234", "5678", "0100");
        c.spoil(devices + "/4-1");
        std::vector<StoreDevice> list;
        // One bad device does not fail the listing; the error is kept with that device and its id
        // list stays empty.
        ASSERT_TRUE(store.ListDevices(true, list));
        for (const auto& d : list) {
            if (d.instanceId != "4-1") continue;
            EXPECT_EQ(d.hardwareIdError, c.error);
            EXPECT_TRUE(d.hardwareIds.empty());
        }
        // The next case needs a fresh entry; otherwise Device would write idProduct into the FIFO
        // left by an earlier case.
        fs::remove_all(devices + "/4-1");
    }
    // A folder without idVendor is no USB device: it has no ids, and that is no error.
    fs::create_directories(devices + "/not-usb");
    EXPECT_TRUE(Ids("not-usb").empty());
}

TEST_F(LinuxStoreTest, RemovingUnbindsTheMatchedInterfaceOrEveryInterfaceOfADevice) {
    Boxes boxes;
    CapturedOutput out;
    // The id is given in lower case and still matches the upper-case id that the store builds.
    // Naming interface 01 must leave the option driver alone, as the empty unbind file shows.
    RemoveDevicesByHardwareId(store, "usb\\vid_05c6&pid_6000&mi_01", 1, boxes.box(), out.file());
    EXPECT_EQ(Unbound("cdc_acm"), "1-2:1.1");
    EXPECT_EQ(Unbound("option"), "");
    EXPECT_NE(out.text().find("Found! [USB\\VID_05C6&PID_6000&MI_01]\n"), std::string::npos);

    // Without an MI part the id names the whole device, so its other bound interface is released
    // too. Interface 1.2 has no driver, and that must not raise a message box.
    RemoveDevicesByHardwareId(store, "USB\\Vid_05c6&Pid_6000", 1, boxes.box(), out.file());
    EXPECT_EQ(Unbound("option"), "1-2:1.0");
    EXPECT_TRUE(boxes.shown.empty());

    EXPECT_FALSE(store.RemoveDevice({"9-9", {}, true, 0}));
    EXPECT_EQ(LastStoreError(), ENODEV);
    EXPECT_FALSE(store.RemoveDevice({"9-9:1.0", {}, true, 0}));
    EXPECT_EQ(LastStoreError(), ENODEV);
    // An instance id names an entry directly below the devices folder, so one that contains a path
    // must be refused.
    EXPECT_FALSE(store.RemoveDevice({"../1-2", {}, true, 0}));
}

TEST_F(LinuxStoreTest, UnbindIsNeverWrittenThroughALink) {
    const std::string unbind = root + "/sys/bus/usb/drivers/option/unbind";
    WriteFile(dir / "target", "keep");
    // The regular file has to go first, since create_symlink fails when the name exists.
    fs::remove(unbind);
    fs::create_symlink(dir / "target", unbind);
    EXPECT_FALSE(store.RemoveDevice({"1-2:1.0", {}, true, 0}));
    // ELOOP is what Linux returns when a file is opened with O_NOFOLLOW and its last path
    // component is a link.
    EXPECT_EQ(LastStoreError(), ELOOP);
    EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

TEST_F(LinuxStoreTest, WritesStayBelowSysWhereverItsLinksLead) {
    // A driver folder and a device entry that lead out of R/sys are never written to; a device
    // reached through a link inside R/sys, as the kernel lays them out, still is.
    const std::string outside = dir / "outside";
    fs::create_directories(outside);
    WriteFile(outside + "/unbind", "keep");
    WriteFile(outside + "/uevent", "keep");
    const std::string option = root + "/sys/bus/usb/drivers/option";
    fs::remove_all(option);
    // Here unbind is a regular file and the folder above it is the link, so refusing a link at the
    // last component is not enough. The folder's real place, outside R/sys, leads to EPERM.
    fs::create_directory_symlink(outside, option);
    EXPECT_FALSE(store.RemoveDevice({"1-2:1.0", {}, true, 0}));
    EXPECT_EQ(LastStoreError(), EPERM);

    fs::create_directory_symlink(outside, devices + "/9-9");
    fs::create_directories(root + "/sys/devices/pci0/5-1");
    WriteFile(root + "/sys/devices/pci0/5-1/uevent", "");
    // Three levels up from the devices folder is R/sys, so this link ends at
    // R/sys/devices/pci0/5-1 and stays inside the tree.
    fs::create_directory_symlink("../../../devices/pci0/5-1", devices + "/5-1");
    WriteFile(ship + "/zser.rules", "rules\n");
    std::string copy;
    // Only zser.rules exists here; the INF path just supplies the folder and the stem. The install
    // succeeds even though the entry 9-9 has to be left out of the "change" writes.
    ASSERT_TRUE(store.InstallInf(ship + "/zser.inf", copy));
    EXPECT_EQ(ReadFile(root + "/sys/devices/pci0/5-1/uevent"), "change");
    EXPECT_EQ(ReadFile(devices + "/1-2/uevent"), "change");
    EXPECT_EQ(ReadFile(outside + "/unbind"), "keep");
    EXPECT_EQ(ReadFile(outside + "/uevent"), "keep");
}

TEST_F(LinuxStoreTest, RulesShippedBesideTheInfAreInstalledAndRemoved) {
    WriteFile(ship + "/zser.inf", "[Version]\n");
    WriteFile(ship + "/zser.rules", "ATTRS{idVendor}==\"05c6\", MODE=\"0660\"\n");
    std::string copy;
    EXPECT_FALSE(store.FindInstalledCopy(ship + "/zser.inf", copy));
    // A result of 0 means that nothing was removed. The same call gives a non-zero value once the
    // rules are installed and 0 again after they are gone.
    EXPECT_EQ(RemoveInstalledInf(store, ship + "/zser.inf"), 0);

    // This mask would cut a newly created file down to 0600, so the 0644 expected below shows that
    // the mode does not depend on the caller's umask. The mask applies to the whole process and is
    // put back right after the call.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(store.InstallInf(ship + "/zser.inf", copy));
    ::umask(old);
    EXPECT_EQ(copy, rules);
    EXPECT_EQ(ReadFile(rules), ReadFile(ship + "/zser.rules"));
    struct stat st {};
    ASSERT_EQ(::lstat(rules.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(devices + "/1-2/uevent"), "change");
    // The unbound interface is notified too, so the new rules are applied to it as well.
    EXPECT_EQ(ReadFile(devices + "/1-2:1.2/uevent"), "change");

    ASSERT_TRUE(store.FindInstalledCopy(ship + "/zser.inf", copy));
    EXPECT_NE(RemoveInstalledInf(store, ship + "/zser.inf"), 0);
    EXPECT_FALSE(fs::exists(rules));
    EXPECT_EQ(RemoveInstalledInf(store, ship + "/zser.inf"), 0);

    EXPECT_FALSE(store.InstallInf(ship + "/zmdm.inf", copy));  // no zmdm.rules shipped
    EXPECT_EQ(LastStoreError(), ENOENT);
}

TEST_F(LinuxStoreTest, RulesInstallReplacesALinkAndRemovalTouchesOnlyOurFiles) {
    WriteFile(ship + "/zser.rules", "new rules\n");
    WriteFile(dir / "target", "keep");
    // Writing through this link would change the target; the install has to replace the link
    // itself with a regular file.
    fs::create_symlink(dir / "target", rules);
    std::string copy;
    ASSERT_TRUE(store.InstallInf(ship + "/zser.inf", copy));
    EXPECT_FALSE(fs::is_symlink(rules));
    EXPECT_EQ(ReadFile(rules), "new rules\n");
    EXPECT_EQ(ReadFile(dir / "target"), "keep");

    const std::string other = root + "/etc/udev/rules.d/99-other.rules";
    WriteFile(other, "x");
    EXPECT_FALSE(store.RemoveInstalledCopy(other));
    // This path begins with the rules folder and ends with a valid name, yet ".." takes it out of
    // that folder, so comparing the two ends would not be enough.
    EXPECT_FALSE(store.RemoveInstalledCopy(root + "/etc/udev/rules.d/../70-phoneupd-zser.rules"));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(rules));
}

TEST_F(LinuxStoreTest, AccessNeedsTheSysfsTreeAndAWritableRulesFolder) {
    std::string reason;
    EXPECT_TRUE(store.CheckAccess(reason)) << reason;
    EXPECT_EQ(store.WindowsDirectoryState(), DriverStore::WindowsFolder::NotUsed);
    // There is no Windows folder on this store, so a Windows path resolves to an empty string and
    // deleting it reports ENOENT.
    EXPECT_EQ(store.ResolvePath("Inf\\zser.inf"), "");
    EXPECT_FALSE(store.DeleteStoreFile("Inf\\zser.inf"));
    EXPECT_EQ(LastStoreError(), ENOENT);

    EXPECT_FALSE(LinuxDriverStore(dir / "empty").CheckAccess(reason));
    EXPECT_NE(reason.find("USB"), std::string::npos);
    // Root ignores the permission bits, so the refusal cannot be provoked. The skip stands here so
    // that the checks above still run for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to a read-only folder";
    ::chmod((root + "/etc/udev/rules.d").c_str(), 0555);
    EXPECT_FALSE(store.CheckAccess(reason));
    EXPECT_EQ(reason, "Changing the USB drivers needs administrator rights: run Pellan as root (for example with pkexec).");
    ::chmod((root + "/etc/udev/rules.d").c_str(), 0755);
}

}  // namespace
}  // namespace driverinst
