#include "driverinst/linux_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file_io.h"
#include "store_files.h"

namespace driverinst {

using detail::Fd;

namespace {

// The kernel fills a few bytes of each attribute page; anything larger was not written by it.
constexpr uint64_t kMaxAttributeBytes = 65536;
constexpr char kRulesPrefix[] = "70-phoneupd-";
constexpr char kRulesSuffix[] = ".rules";
const std::vector<std::string> kRulesFolder = {"etc", "udev", "rules.d"};

// An attribute of up to width hex digits, upper case and padded to width. "" with ok when the
// file is missing; "" with ok false and errno set when it cannot be read or holds no such number.
std::string readHexAttribute(const std::string& folder, const char* name, size_t width, bool& ok) {
    ok = true;
    std::vector<uint8_t> bytes;
    errno = 0;
    const auto read = platform::ReadRegularFile(detail::JoinPath(folder, name), kMaxAttributeBytes, bytes);
    if (read == platform::OpenReadResult::OpenFailed && errno == ENOENT) return {};
    std::string text(bytes.begin(), bytes.end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const bool hex = !text.empty() && text.size() <= width &&
                     text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (read != platform::OpenReadResult::Ok || !hex) {
        ok = false;
        if (read == platform::OpenReadResult::Ok || read == platform::OpenReadResult::NotRegular || errno == 0) errno = EINVAL;
        return {};
    }
    return detail::UpperAscii(std::string(width - text.size(), '0') + text);
}

// The device's ids in the Windows forms: "USB\VID_xxxx&PID_xxxx&REV_xxxx", "USB\VID_xxxx&PID_xxxx",
// each followed by "&MI_nn" for an interface. No idVendor: not a USB device, no ids.
void readHardwareIds(const std::string& devices, const std::string& name, StoreDevice& device) {
    const size_t colon = name.find(':');
    const std::string deviceFolder = detail::JoinPath(devices, name.substr(0, colon));
    bool ok = true;
    const std::string vendor = readHexAttribute(deviceFolder, "idVendor", 4, ok);
    if (!ok || vendor.empty()) {
        device.hardwareIdError = ok ? 0 : errno;
        return;
    }
    const std::string product = readHexAttribute(deviceFolder, "idProduct", 4, ok);
    const std::string revision = ok ? readHexAttribute(deviceFolder, "bcdDevice", 4, ok) : std::string();
    std::string interface;
    if (ok && colon != std::string::npos) {
        interface = readHexAttribute(detail::JoinPath(devices, name), "bInterfaceNumber", 2, ok);
        if (ok && interface.empty()) {
            ok = false;
            errno = ENOENT;  // an interface always has its number
        }
    }
    if (!ok || product.empty()) {
        device.hardwareIdError = ok ? ENOENT : errno;
        return;
    }
    const std::string base = "USB\\VID_" + vendor + "&PID_" + product;
    const std::string tail = interface.empty() ? std::string() : "&MI_" + interface;
    if (!revision.empty()) device.hardwareIds.push_back(base + "&REV_" + revision + tail);
    device.hardwareIds.push_back(base + tail);
}

// A sysfs entry name: one component, not hidden.
bool entryName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

Fd openRulesFolder(const std::string& root) {
    Fd folder = detail::OpenFolder(root);
    for (const std::string& component : kRulesFolder) {
        if (!folder.valid()) break;
        folder = detail::OpenSubfolder(folder.get(), component);
    }
    return folder;
}

// The folder at path, opened only when its real place lies below R/sys. Sysfs reaches devices and
// drivers through links, so they are resolved first; the folders below R/sys are then opened again
// one at a time without following links, so no write lands outside R/sys, nor through a link
// swapped in meanwhile. EPERM for a folder that resolves elsewhere.
Fd openSysFolder(const std::string& root, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path sys = fs::canonical(detail::JoinPath(root, "sys"), ec);
    const fs::path real = ec ? fs::path() : fs::canonical(path, ec);
    if (ec) {
        errno = ec.value();
        return Fd();
    }
    const fs::path rest = real.lexically_relative(sys);
    if (rest.empty() || *rest.begin() == "..") {
        errno = EPERM;
        return Fd();
    }
    Fd folder = detail::OpenFolder(sys.string());
    for (const fs::path& component : rest) {
        if (!folder.valid()) break;
        if (component != ".") folder = detail::OpenSubfolder(folder.get(), component.string());
    }
    return folder;
}

std::string stemOf(const std::string& sourceInf) {
    const size_t slash = sourceInf.rfind('/');
    const std::string name = slash == std::string::npos ? sourceInf : sourceInf.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

LinuxDriverStore::LinuxDriverStore(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

std::string LinuxDriverStore::Describe() const { return "Linux USB drivers and udev rules below " + root_; }

std::string LinuxDriverStore::usbDevicesPath() const { return detail::JoinPath(root_, "sys/bus/usb/devices"); }

std::string LinuxDriverStore::RulesPathFor(const std::string& sourceInf) const {
    const std::string stem = stemOf(sourceInf);
    if (stem.empty()) return {};
    return detail::JoinPath(root_, "etc/udev/rules.d/" + std::string(kRulesPrefix) + stem + kRulesSuffix);
}

bool LinuxDriverStore::CheckAccess(std::string& reason) const {
    struct stat st {};
    if (::stat(usbDevicesPath().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        reason = "This system shows no USB devices (" + usbDevicesPath() + " is missing).";
        return false;
    }
    const std::string rules = detail::JoinPath(root_, "etc/udev/rules.d");
    if (::access(rules.c_str(), W_OK) != 0) {
        if (errno == ENOENT)
            reason = "The udev rules folder " + rules + " is missing.";
        else
            reason = "Changing the USB drivers needs administrator rights: run Pellan as root (for example with pkexec).";
        return false;
    }
    return true;
}

bool LinuxDriverStore::ListDevices(bool /*presentOnly*/, std::vector<StoreDevice>& devices) {
    // Linux keeps no absent devices: both lists are the devices plugged in now.
    devices.clear();
    const std::string folderPath = usbDevicesPath();
    const Fd folder = detail::OpenFolder(folderPath);
    std::vector<detail::Entry> entries;
    if (!folder.valid() || !detail::ListFolder(folder.get(), entries)) return detail::FailWithErrno();
    for (const auto& e : entries) {
        if (!entryName(e.name)) continue;
        StoreDevice device;
        device.instanceId = e.name;
        readHardwareIds(folderPath, e.name, device);
        devices.push_back(std::move(device));
    }
    return true;
}

bool LinuxDriverStore::unbind(const std::string& interfaceName) {
    const std::string folder = detail::JoinPath(usbDevicesPath(), interfaceName);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return detail::Fail(ENODEV);
    const std::string link = detail::JoinPath(folder, "driver");
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return errno == ENOENT ? true : detail::FailWithErrno();  // no driver: nothing to unbind
    const std::string path(target, static_cast<size_t>(n));
    const std::string driver = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (!entryName(driver)) return detail::Fail(EINVAL);
    const Fd driverFolder = openSysFolder(root_, detail::JoinPath(root_, "sys/bus/usb/drivers/" + driver));
    if (!driverFolder.valid()) return detail::FailWithErrno();
    return detail::WriteAttributeAt(driverFolder.get(), "unbind", interfaceName) || detail::FailWithErrno();
}

bool LinuxDriverStore::RemoveDevice(const StoreDevice& device) {
    const std::string& name = device.instanceId;
    if (!entryName(name)) return detail::Fail(EINVAL);
    if (name.find(':') != std::string::npos) return unbind(name);
    // A device leaves its drivers when each of its interfaces is unbound.
    const Fd folder = detail::OpenFolder(usbDevicesPath());
    std::vector<detail::Entry> entries;
    if (!folder.valid() || !detail::ListFolder(folder.get(), entries)) return detail::FailWithErrno();
    bool found = false;
    bool unbound = true;
    for (const auto& e : entries) {
        if (e.name == name) found = true;
        if (e.name.compare(0, name.size() + 1, name + ":") == 0 && !unbind(e.name)) unbound = false;
    }
    return found ? unbound : detail::Fail(ENODEV);
}

bool LinuxDriverStore::FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) {
    installedCopy.clear();
    const std::string path = RulesPathFor(sourceInf);
    if (path.empty()) return detail::Fail(EINVAL);
    const Fd folder = openRulesFolder(root_);
    if (!folder.valid()) return detail::FailWithErrno();
    struct stat st {};
    const std::string name = path.substr(path.rfind('/') + 1);
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return detail::FailWithErrno();
    if (!S_ISREG(st.st_mode)) return detail::Fail(ENOENT);
    installedCopy = path;
    return true;
}

bool LinuxDriverStore::RemoveInstalledCopy(const std::string& installedCopy) {
    // Only a rules file of ours, in the rules folder, is ever deleted.
    const size_t slash = installedCopy.rfind('/');
    const std::string name = slash == std::string::npos ? installedCopy : installedCopy.substr(slash + 1);
    const size_t prefix = std::strlen(kRulesPrefix);
    const size_t suffix = std::strlen(kRulesSuffix);
    const bool ours = name.size() > prefix + suffix && name.compare(0, prefix, kRulesPrefix) == 0 &&
                      name.compare(name.size() - suffix, suffix, kRulesSuffix) == 0;
    if (!ours || installedCopy != detail::JoinPath(root_, "etc/udev/rules.d/" + name)) return detail::Fail(EINVAL);
    const Fd folder = openRulesFolder(root_);
    if (!folder.valid()) return errno == ENOENT || detail::FailWithErrno();
    if (!detail::DeleteRegularAt(folder.get(), name) && errno != ENOENT) return detail::FailWithErrno();
    return true;
}

bool LinuxDriverStore::InstallInf(const std::string& sourceInf, std::string& installedCopy) {
    installedCopy.clear();
    const std::string path = RulesPathFor(sourceInf);
    if (path.empty()) return detail::Fail(EINVAL);
    // The rules ship beside the INF under the same stem.
    const size_t slash = sourceInf.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : sourceInf.substr(0, slash + 1);
    std::vector<uint8_t> rules;
    if (!detail::ReadSourceFile(folderPart + stemOf(sourceInf) + kRulesSuffix, rules)) return false;
    const Fd folder = openRulesFolder(root_);
    if (!folder.valid()) return detail::FailWithErrno();
    if (!detail::WriteFileAt(folder.get(), path.substr(path.rfind('/') + 1), rules.data(), rules.size(), false))
        return detail::FailWithErrno();
    installedCopy = path;
    // udev applies new rules to devices already plugged in when they report a change.
    const std::string devices = usbDevicesPath();
    const Fd devicesFolder = detail::OpenFolder(devices);
    std::vector<detail::Entry> entries;
    if (devicesFolder.valid() && detail::ListFolder(devicesFolder.get(), entries)) {
        for (const auto& e : entries) {
            if (!entryName(e.name)) continue;
            const Fd device = openSysFolder(root_, detail::JoinPath(devices, e.name));
            if (device.valid()) detail::WriteAttributeAt(device.get(), "uevent", "change");
        }
    }
    return true;
}

std::string LinuxDriverStore::ResolvePath(const std::string& /*windowsPath*/) const {
    detail::Fail(ENOENT);
    return {};
}

LinuxDriverStore::WindowsFolder LinuxDriverStore::WindowsDirectoryState() const { return WindowsFolder::NotUsed; }

bool LinuxDriverStore::DeleteStoreFile(const std::string& /*path*/) { return detail::Fail(ENOENT); }

}  // namespace driverinst
