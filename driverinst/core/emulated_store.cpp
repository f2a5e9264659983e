/*
 * Imitates a Windows driver store in an ordinary folder: a text file lists the devices, and the
 * Inf folder holds the installed INFs under oem numbers. Operations open the root and read the
 * list or folder again, so only root_ is kept between calls and changes on disk show at the next
 * one. A device change reads the whole list, alters it and writes it back. Paths from callers are
 * split into checked components and followed from the open root, ignoring letter case. Failed
 * store operations return false and leave the cause in the last store error.
 */
#include "driverinst/emulated_store.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "store_files.h"

namespace driverinst {

using detail::Fd;

namespace {

constexpr char kDeviceList[] = "devices.ini";
// The longest line is a hardware ID: "hardware_id = " takes 14 characters, so 150 more give 164
// and stay below the parser's limit.
constexpr size_t kMaxListedText = 150;  // inih reads lines of up to 200 bytes

// A device list holds nothing near this.
constexpr uint64_t kMaxDeviceListBytes = 4u << 20;

// The components of a "\"-separated path below the Windows folder ("/" is taken too). Refused:
// a drive, a leading or doubled separator, "." and "..": nothing may name a place outside R.
bool splitWindowsPath(const std::string& path, std::vector<std::string>& components) {
    components.clear();
    // The length 2 makes the null byte part of the searched set; without it the literal would end
    // at the null. A null inside a name would cut it short in the system calls.
    if (path.empty() || path.find_first_of(std::string(":\0", 2)) != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("\\/", start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part comes from a leading, doubled or trailing separator: "Inf\oem3.inf" gives
        // two components, while "Inf\" is refused.
        if (part.empty() || part == "." || part == "..") return false;
        components.push_back(part);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Text the list file can hold on one line and read back unchanged.
bool listable(const std::string& text) {
    // The parser trims spaces around names and values, so text with a space at either end would
    // come back changed.
    if (text.empty() || text.size() > kMaxListedText || text.front() == ' ' || text.back() == ' ') return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters could break the line and brackets the section header, and ; or # can
        // start a comment.
        return u < 0x20 || u == 0x7f || c == '[' || c == ']' || c == ';' || c == '#';
    });
}

bool parseNumber(const char* text, int& value) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be a number: "5x", " 5", "+5", an empty value, a negative one and one
    // too large for int are all refused.
    return ec == std::errc() && ptr == end && value >= 0;
}

struct ParseState {
    std::vector<EmulatedDevice>* devices;
    std::string section;
    // Points into *devices, so a push_back can make it stale. deviceHandler appends only while it
    // changes section and sets the pointer again right after.
    EmulatedDevice* current = nullptr;
};

// The parser calls this once for each key; 0 marks the line as bad and makes ini_parse_string
// return nonzero. A section without keys causes no call and therefore yields no device.
int deviceHandler(void* user, const char* section, const char* key, const char* value) {
    auto& state = *static_cast<ParseState*>(user);
    if (*section == '\0') return 0;  // every key belongs to a device
    if (state.current == nullptr || state.section != section) {
        state.section = section;
        auto& devices = *state.devices;
        // A section that appears again later in the file continues its earlier device, so an
        // instance ID stays unique in the list.
        auto it = std::find_if(devices.begin(), devices.end(), [&](const EmulatedDevice& d) { return d.instanceId == section; });
        if (it == devices.end()) {
            devices.push_back(EmulatedDevice{});
            devices.back().instanceId = section;
            it = devices.end() - 1;
        }
        state.current = &*it;
    }
    EmulatedDevice& device = *state.current;
    const std::string name = key;
    if (name == "hardware_id") {
        // The key may be repeated; each line adds one ID, in file order.
        device.hardwareIds.emplace_back(value);
        return 1;
    }
    int number = 0;
    if (name == "present") {
        if (!parseNumber(value, number) || number > 1) return 0;
        device.present = number == 1;
    } else if (name == "remove_error") {
        if (!parseNumber(value, number)) return 0;
        device.removeError = number;
    } else if (name == "hwid_error") {
        if (!parseNumber(value, number)) return 0;
        device.hwidError = number;
    }
    return 1;  // other keys are left for later versions of the format
}

// The number N of "oem<N>.inf" or "oem<N>.pnf" in any letter case; -1 for other names.
long oemNumber(const std::string& name) {
    // Eight characters is the shortest fit: "oem", one digit and a four-character extension.
    if (name.size() < 8 || !detail::EqualNoCase(name.substr(0, 3), "oem")) return -1;
    const std::string extension = name.substr(name.size() - 4);
    if (!detail::EqualNoCase(extension, ".inf") && !detail::EqualNoCase(extension, ".pnf")) return -1;
    long value = 0;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size() - 4;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // "OEM12.PNF" gives 12 and "oem007.inf" gives 7, but "oem1x.inf" gives -1 because the parse
    // stops before the x.
    return (ec == std::errc() && ptr == last && value >= 0) ? value : -1;
}

// R's Inf folder (its name in any case), open and listed.
struct InfFolder {
    Fd fd;
    std::string path;
    std::vector<detail::Entry> entries;
};

// Reads the source INF and opens the Inf folder; false with the last error set.
bool openSourceAndInf(const std::string& root, const std::string& sourceInf, std::vector<uint8_t>& source, InfFolder& inf) {
    if (!detail::ReadSourceFile(sourceInf, source)) return false;
    const Fd folder = detail::OpenFolder(root);
    std::string name;
    // The lookup puts the folder's real spelling into name, so the path built below matches the
    // disk even when the folder is called INF.
    inf.fd = folder.valid() ? detail::OpenFolderPathNoCase(folder.get(), {"Inf"}, &name) : Fd();
    if (!inf.fd.valid() || !detail::ListFolder(inf.fd.get(), inf.entries)) return detail::FailWithErrno();
    inf.path = detail::JoinPath(root, name);
    return true;
}

// The installed copy: an oem*.inf regular file with exactly the source's bytes.
bool findCopy(const InfFolder& inf, const std::vector<uint8_t>& source, std::string& installedCopy) {
    for (const auto& e : inf.entries) {
        // The pattern asks for no number, so "oem_usb.inf" can be the copy too; links and folders
        // are passed over.
        if (e.kind != detail::Kind::Regular || ::fnmatch("oem*.inf", e.name.c_str(), FNM_CASEFOLD) != 0) continue;
        std::vector<uint8_t> bytes;
        // The source's size as the cap: a larger file is refused before it is read.
        if (detail::ReadFileAt(inf.fd.get(), e.name, bytes, source.size()) && bytes == source) {
            installedCopy = detail::JoinPath(inf.path, e.name);
            return true;
        }
    }
    // InstallInf carries on after this failure, so the last error can still be ENOENT when it
    // succeeds. It has a meaning only after a false result.
    return detail::Fail(ENOENT);
}

void dumpFolder(int root, const std::vector<std::string>& components, const std::string& title, std::string& out) {
    out += title + ":\n";
    const Fd folder = detail::OpenFolderPathNoCase(root, components);
    std::vector<detail::Entry> entries;
    // A folder that cannot be opened or listed becomes a line in the dump, and the dump goes on.
    if (!folder.valid() || !detail::ListFolder(folder.get(), entries)) {
        out += "  (missing)\n";
        return;
    }
    for (const auto& e : entries) {
        using detail::Kind;
        const char* kind = e.kind == Kind::Regular ? "" : e.kind == Kind::Folder ? " (folder)" : e.kind == Kind::Link ? " (link)" : " (other)";
        out += "  " + e.name + kind + "\n";
    }
}

}  // namespace

EmulatedDriverStore::EmulatedDriverStore(std::string root) : root_(std::move(root)) {}

std::string EmulatedDriverStore::Describe() const { return "Emulated Windows driver store in " + root_; }

// Can be repeated on a filled store: a folder that exists in another letter case, such as INF, is
// kept and not made twice.
bool EmulatedDriverStore::CreateFolders() {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    // Opening the folder decides whether create_directories worked, which is why ec is not looked
    // at.
    Fd folder = detail::OpenFolder(root_);
    if (!folder.valid()) return detail::FailWithErrno();
    // Parents come before children: drivers is created inside the System32 that the step before
    // found or made.
    const std::vector<std::vector<std::string>> layout = {{"Inf"}, {"System32"}, {"System32", "drivers"}};
    for (const auto& path : layout) {
        std::vector<std::string> parents(path.begin(), path.end() - 1);
        const Fd parent = detail::OpenFolderPathNoCase(folder.get(), parents);
        if (!parent.valid()) return detail::FailWithErrno();
        if (!detail::FindNoCase(parent.get(), path.back()).empty()) continue;
        // EEXIST means that the folder appeared between the lookup and this call, which is as good
        // as having made it.
        if (::mkdirat(parent.get(), path.back().c_str(), 0755) != 0 && errno != EEXIST) return detail::FailWithErrno();
    }
    return true;
}

bool EmulatedDriverStore::readDevices(std::vector<EmulatedDevice>& devices) const {
    devices.clear();
    const Fd folder = detail::OpenFolder(root_);
    if (!folder.valid()) return detail::FailWithErrno();
    std::vector<uint8_t> bytes;
    if (!detail::ReadFileAt(folder.get(), kDeviceList, bytes, kMaxDeviceListBytes)) {
        if (errno == ENOENT) return true;  // a store without a list has no devices
        return detail::FailWithErrno();
    }
    const std::string text(bytes.begin(), bytes.end());
    ParseState state{&devices, {}, nullptr};
    if (ini_parse_string(text.c_str(), deviceHandler, &state) != 0) {
        // A damaged list is refused as a whole. If the part read so far were kept and a caller
        // wrote it back, the remaining devices would be lost.
        devices.clear();
        return detail::Fail(EINVAL);
    }
    return true;
}

bool EmulatedDriverStore::writeDevices(const std::vector<EmulatedDevice>& devices) {
    std::string text;
    for (const auto& d : devices) {
        // present is written for every device, because a section without a key would not come back
        // when the list is read.
        text += "[" + d.instanceId + "]\npresent = " + (d.present ? "1" : "0") + "\n";
        for (const auto& id : d.hardwareIds) text += "hardware_id = " + id + "\n";
        if (d.removeError != 0) text += "remove_error = " + std::to_string(d.removeError) + "\n";
        if (d.hwidError != 0) text += "hwid_error = " + std::to_string(d.hwidError) + "\n";
        text += "\n";
    }
    const Fd folder = detail::OpenFolder(root_);
    // The last argument false lets the write replace an existing list; InstallInf passes true
    // where an existing file must make the write fail.
    if (!folder.valid() || !detail::WriteFileAt(folder.get(), kDeviceList, text.data(), text.size(), false))
        return detail::FailWithErrno();
    return true;
}

bool EmulatedDriverStore::AddDevice(const EmulatedDevice& device) {
    const bool idsListable = std::all_of(device.hardwareIds.begin(), device.hardwareIds.end(), listable);
    // Checked before the list is touched, so a refused device leaves the file as it was.
    if (!listable(device.instanceId) || !idsListable || device.removeError < 0 || device.hwidError < 0) return detail::Fail(EINVAL);
    std::vector<EmulatedDevice> devices;
    if (!readDevices(devices)) return false;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const EmulatedDevice& d) { return d.instanceId == device.instanceId; });
    if (it != devices.end())
        *it = device;
    else
        devices.push_back(device);
    return writeDevices(devices);
}

// A list that cannot be read gives an empty vector, just like a store without devices; ListDevices
// tells the two apart.
std::vector<EmulatedDevice> EmulatedDriverStore::Devices() const {
    std::vector<EmulatedDevice> devices;
    readDevices(devices);
    return devices;
}

std::string EmulatedDriverStore::DumpStore() const {
    std::string out = "Devices:\n";
    std::vector<EmulatedDevice> devices;
    if (!readDevices(devices)) out += "  (unreadable)\n";
    // Sorting by instance ID keeps the dump independent of the order in the file.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.instanceId < b.instanceId; });
    for (const auto& d : devices) {
        out += "  [" + d.instanceId + "] " + (d.present ? "present" : "absent") + ":";
        for (const auto& id : d.hardwareIds) out += " " + id;
        out += "\n";
    }
    const Fd folder = detail::OpenFolder(root_);
    if (!folder.valid()) return out + "(no store folder)\n";
    dumpFolder(folder.get(), {"Inf"}, "Inf", out);
    dumpFolder(folder.get(), {"System32", "drivers"}, "System32/drivers", out);
    return out;
}

// Stops at the first obstacle and describes it in reason. The last store error is not set here, so
// callers must use the text.
bool EmulatedDriverStore::CheckAccess(std::string& reason) const {
    const Fd folder = detail::OpenFolder(root_);
    if (!folder.valid()) {
        reason = "The driver store folder " + root_ + " cannot be opened: " + std::strerror(errno) + ".";
        return false;
    }
    std::string inf;
    const Fd infFolder = detail::OpenFolderPathNoCase(folder.get(), {"Inf"}, &inf);
    if (!infFolder.valid()) {
        reason = "The driver store " + root_ + " has no Inf folder.";
        return false;
    }
    // Creating and deleting files needs write permission on their folder: the root for the device
    // list, Inf for the INF copies. Both calls test the real user ID, not the effective one.
    if (::access(root_.c_str(), W_OK) != 0 || ::faccessat(folder.get(), inf.c_str(), W_OK, 0) != 0) {
        reason = "The driver store " + root_ + " cannot be changed by this user.";
        return false;
    }
    return true;
}

bool EmulatedDriverStore::ListDevices(bool presentOnly, std::vector<StoreDevice>& devices) {
    devices.clear();
    std::vector<EmulatedDevice> listed;
    if (!readDevices(listed)) return false;
    for (const auto& d : listed) {
        if (presentOnly && !d.present) continue;
        // A hardware ID error travels with its device and does not fail the list, so
        // RemoveDevicesByHardwareId can report it when it reaches that device.
        devices.push_back(StoreDevice{d.instanceId, d.hardwareIds, d.present, d.hwidError});
    }
    return true;
}

// Finds the device by instance ID in a fresh list, so one that has gone since ListDevices gives
// ENODEV. A stored remove_error of 5 makes the removal fail with code 5 and leaves the list
// unchanged.
bool EmulatedDriverStore::RemoveDevice(const StoreDevice& device) {
    std::vector<EmulatedDevice> devices;
    if (!readDevices(devices)) return false;
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const EmulatedDevice& d) { return d.instanceId == device.instanceId; });
    if (it == devices.end()) return detail::Fail(ENODEV);
    if (it->removeError != 0) return detail::Fail(it->removeError);
    devices.erase(it);
    return writeDevices(devices);
}

bool EmulatedDriverStore::FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) {
    installedCopy.clear();
    std::vector<uint8_t> source;
    InfFolder inf;
    // The order matters: findCopy needs the source bytes and the folder listing that the first
    // call fills in.
    return openSourceAndInf(root_, sourceInf, source, inf) && findCopy(inf, source, installedCopy);
}

bool EmulatedDriverStore::InstallInf(const std::string& sourceInf, std::string& installedCopy) {
    installedCopy.clear();
    std::vector<uint8_t> source;
    InfFolder inf;
    if (!openSourceAndInf(root_, sourceInf, source, inf)) return false;
    // An identical copy counts as installed, so installing the same INF twice adds no second
    // number.
    if (findCopy(inf, source, installedCopy)) return true;
    std::set<long> used;
    // A .pnf left on its own also blocks its number: with oem0.inf and oem1.pnf present the first
    // try is 2. Other names add -1, which n never reaches.
    for (const auto& e : inf.entries) used.insert(oemNumber(e.name));
    // Another installer may take a number between the listing and the rename: then the next one.
    for (long n = 0, tries = 0; tries < 1000; ++n) {
        if (used.count(n) != 0) continue;
        // Numbers known to be used do not count as tries; the limit of 1000 applies to numbers
        // that were attempted.
        ++tries;
        const std::string name = "oem" + std::to_string(n);
        if (!detail::WriteFileAt(inf.fd.get(), name + ".inf", source.data(), source.size(), true)) {
            if (errno == EEXIST) continue;
            return detail::FailWithErrno();
        }
        const std::string pnf = "Precompiled stand-in for " + sourceInf + "\n";
        if (!detail::WriteFileAt(inf.fd.get(), name + ".pnf", pnf.data(), pnf.size(), false)) {
            // Saved first, because the deletion below can change errno. The .inf is taken back so
            // that a failed installation leaves no half-installed pair.
            const int err = errno;
            detail::DeleteRegularAt(inf.fd.get(), name + ".inf");
            return detail::Fail(err);
        }
        installedCopy = detail::JoinPath(inf.path, name + ".inf");
        return true;
    }
    return detail::Fail(ENOSPC);
}

// The second deletion is tried even when the first fails. A file that is already missing counts as
// removed, so a copy without a .pnf still gives true.
bool EmulatedDriverStore::RemoveInstalledCopy(const std::string& installedCopy) {
    bool removed = true;
    for (const char* extension : {"pnf", "inf"}) {
        if (!DeleteStoreFile(detail::ReplaceExtension(installedCopy, extension)) && LastStoreError() != ENOENT) removed = false;
    }
    return removed;
}

// Real paths below R (from ResolvePath or FindInstalledCopy) and "\"-separated ones both come
// here; either way every component stays below R.
static bool storeComponents(const std::string& root, const std::string& path, std::vector<std::string>& components) {
    const std::string prefix = detail::JoinPath(root, "");
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
        const std::string rest = path.substr(prefix.size());
        // On disk a backslash is an ordinary character in a name; splitting there would lead to a
        // different file, so such a path is refused.
        return rest.find('\\') == std::string::npos && splitWindowsPath(rest, components);
    }
    // An absolute path outside the root ends up here and is refused because its leading separator
    // gives an empty component.
    return splitWindowsPath(path, components);
}

// The folder below root that holds the last component, open, and that component's real name, each
// name matched ignoring case; realFolder (when given) gets the folder's real path below root.
// False with errno set.
static bool findBelowRoot(const std::string& root, std::vector<std::string> components, Fd& parent,
                          std::string& name, std::string* realFolder = nullptr) {
    // Needs at least one component, which splitWindowsPath guarantees when it succeeds. With
    // exactly one, the list of parents becomes empty and the root itself is the parent.
    const std::string last = components.back();
    components.pop_back();
    const Fd folder = detail::OpenFolder(root);
    if (!folder.valid()) return false;
    parent = detail::OpenFolderPathNoCase(folder.get(), components, realFolder);
    if (!parent.valid()) return false;
    name = detail::FindNoCase(parent.get(), last);
    return !name.empty();
}

// The last component must exist. For a store holding Inf/oem3.inf, "inf\OEM3.INF" gives the root
// followed by Inf/oem3.inf; a failure gives an empty string and sets the last error.
std::string EmulatedDriverStore::ResolvePath(const std::string& windowsPath) const {
    std::vector<std::string> components;
    if (!splitWindowsPath(windowsPath, components)) {
        detail::Fail(EINVAL);
        return {};
    }
    Fd parent;
    std::string real, name;
    if (!findBelowRoot(root_, std::move(components), parent, name, &real)) {
        detail::FailWithErrno();
        return {};
    }
    return detail::JoinPath(detail::JoinPath(root_, real), name);
}

EmulatedDriverStore::WindowsFolder EmulatedDriverStore::WindowsDirectoryState() const {
    struct stat st {};
    // stat follows links, so a root that is a link to a folder counts as present, while a plain
    // file counts as missing.
    return (::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? WindowsFolder::Present : WindowsFolder::Missing;
}

bool EmulatedDriverStore::DeleteStoreFile(const std::string& path) {
    // Windows' callers clear the read-only attribute first; a POSIX file's own mode does not stop
    // its deletion (the folder's does), so there is nothing to clear here.
    std::vector<std::string> components;
    if (!storeComponents(root_, path, components)) return detail::Fail(EINVAL);
    Fd parent;
    std::string name;
    // The deletion works on the open parent folder and the name found there, so a caller's
    // different letter case still reaches the right file.
    if (!findBelowRoot(root_, std::move(components), parent, name) || !detail::DeleteRegularAt(parent.get(), name))
        return detail::FailWithErrno();
    return true;
}

}  // namespace driverinst
