// Throw-away stand-ins for the pieces other helpers build (removal, store, search, version reader),
// so Pellan builds and its demo runs before the merge. Crude on purpose; dropped at merge.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "driverinst/driver_removal.h"
#include "driverinst/driver_store.h"
#include "driverinst/find_in_files.h"
#include "platform/settings.h"
#include "platform/version_info.h"

namespace driverinst {
namespace {
// One value per thread, so a failure on one thread doesn't change the code another is about to
// report.
thread_local int lastError = 0;

// The casts to unsigned char are required: tolower is undefined for negative values other than
// EOF, which a plain char above 127 can produce.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// ok tells an empty file from one that is missing or not regular, since both give an empty string.
// lstat makes a link as the last component count as not regular.
std::string ReadAll(const std::string& path, bool& ok) {
    struct stat st {};
    ok = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder that cannot be opened gives an empty list. Sorting makes results independent of the
// order in which readdir returns names.
std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps no state but the root path: devices live in devices.ini and installed INF copies in the
// Inf folder. Each call reads the disk again, so a change made by one method is seen by the next.
class StubEmulatedStore : public DriverStore {
public:
    explicit StubEmulatedStore(std::string root) : root_(std::move(root)) {}
    std::string Describe() const override { return "emulated Windows driver store in " + root_; }
    bool CheckAccess(std::string& reason) const override {
        if (::access((root_ + "/Inf").c_str(), W_OK) == 0) return true;
        reason = "The driver store " + root_ + " cannot be changed.";
        return false;
    }
    bool ListDevices(bool presentOnly, std::vector<StoreDevice>& devices) override {
        devices.clear();
        for (const StoreDevice& d : Load()) {
            if (!presentOnly || d.present) devices.push_back(d);
        }
        return true;
    }
    bool RemoveDevice(const StoreDevice& device) override {
        // Load must finish before the stream below opens, because trunc empties the same file. The
        // instance id is compared exactly, case included.
        auto all = Load();
        std::erase_if(all, [&](const StoreDevice& d) { return d.instanceId == device.instanceId; });
        std::ofstream out(root_ + "/devices.ini", std::ios::trunc);
        for (const StoreDevice& d : all) {
            // Load matches these keys literally, with one space on each side of the equals sign;
            // the two must change together.
            out << "[" << d.instanceId << "]\npresent = " << (d.present ? 1 : 0) << "\n";
            for (const auto& id : d.hardwareIds) out << "hardware_id = " << id << "\n";
        }
        return true;
    }
    // A copy is recognised by identical content, not by name, since InstallInf stores it under a
    // number.
    bool FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) override {
        bool ok = false;
        const std::string bytes = ReadAll(sourceInf, ok);
        if (!ok) return SetLastStoreError(ENOENT), false;
        for (const std::string& name : ListFolder(root_ + "/Inf")) {
            bool same = false;
            // The name pattern ignores case, so OEM7.INF is considered and qcusb.inf is not. same
            // is tested too, because an unreadable copy reads as empty and would otherwise equal
            // an empty source.
            if (::fnmatch("oem*.inf", name.c_str(), FNM_CASEFOLD) == 0 &&
                ReadAll(root_ + "/Inf/" + name, same) == bytes && same) {
                installedCopy = root_ + "/Inf/" + name;
                return true;
            }
        }
        SetLastStoreError(ENOENT);
        return false;
    }
    bool RemoveInstalledCopy(const std::string& installedCopy) override {
        // Drops the four characters of ".inf", so ".../oem7.inf" also leads to ".../oem7.pnf".
        // Only the result for the INF is returned; its companion may be absent.
        const std::string stem = installedCopy.substr(0, installedCopy.size() - 4);
        DeleteStoreFile(stem + ".pnf");
        return DeleteStoreFile(stem + ".inf");
    }
    bool InstallInf(const std::string& sourceInf, std::string& installedCopy) override {
        // An identical copy already in the store is reused, so installing the same INF twice
        // doesn't take a second number.
        if (FindInstalledCopy(sourceInf, installedCopy)) return true;
        bool ok = false;
        const std::string bytes = ReadAll(sourceInf, ok);
        if (!ok) return SetLastStoreError(ENOENT), false;
        // Takes the lowest free number: with oem0.inf and oem1.inf present the new copy is
        // oem2.inf.
        for (int n = 0;; ++n) {
            const std::string stem = root_ + "/Inf/oem" + std::to_string(n);
            if (::access((stem + ".inf").c_str(), F_OK) == 0) continue;
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before the path is returned.
            std::ofstream(stem + ".inf", std::ios::binary) << bytes;
            std::ofstream(stem + ".pnf", std::ios::binary) << "PNF of " << sourceInf << "\n";
            installedCopy = stem + ".inf";
            return true;
        }
    }
    // Turns a backslash path relative to the root into the real path on disk, matching each part
    // without regard to case. "system32\DRIVERS" can thus give root + "/System32/drivers". An
    // empty part, as from a leading or doubled backslash, gives an empty result, and so does a
    // part that isn't found.
    std::string ResolvePath(const std::string& windowsPath) const override {
        std::string folder = root_;
        std::stringstream parts(windowsPath);
        std::string part;
        while (std::getline(parts, part, '\\')) {
            if (part.empty() || part == "." || part == "..") return {};
            std::string found;
            for (const std::string& name : ListFolder(folder)) {
                // The loop doesn't stop at a match, so among names differing only in case the last
                // in sorted order is used.
                if (SameIgnoringCase(name, part)) found = name;
            }
            if (found.empty()) return {};
            folder += "/" + found;
        }
        return folder;
    }
    WindowsFolder WindowsDirectoryState() const override {
        struct stat st {};
        return ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? WindowsFolder::Present
                                                                        : WindowsFolder::Missing;
    }
    bool DeleteStoreFile(const std::string& path) override {
        // A path with a backslash, or a bare name without any slash, is taken as relative to the
        // store and resolved; a path with only forward slashes is used as it is. All refusals and
        // failures are reported as ENOENT.
        const std::string real = path.find('\\') != std::string::npos || path.find('/') == std::string::npos
                                     ? ResolvePath(path) : path;
        struct stat st {};
        if (real.empty() || real.compare(0, root_.size(), root_) != 0 || ::lstat(real.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || ::unlink(real.c_str()) != 0) {
            SetLastStoreError(ENOENT);
            return false;
        }
        return true;
    }

private:
    // Reads the sections in file order. A key line belongs to the latest section, and those before
    // the first section are ignored. A missing file gives no devices.
    std::vector<StoreDevice> Load() const {
        std::vector<StoreDevice> devices;
        std::ifstream in(root_ + "/devices.ini");
        std::string line;
        while (std::getline(in, line)) {
            // The length test skips "[]", which would name no device. For "[abc]" the id is the 3
            // characters from position 1; a device counts as present until a line says otherwise.
            if (line.size() > 2 && line.front() == '[') {
                devices.push_back({line.substr(1, line.size() - 2), {}, true});
            } else if (!devices.empty() && line.rfind("present = ", 0) == 0) {
                // The prefix is 10 characters long, the hardware id prefix below 14; the value is
                // whatever follows.
                devices.back().present = line.substr(10) != "0";
            } else if (!devices.empty() && line.rfind("hardware_id = ", 0) == 0) {
                devices.back().hardwareIds.push_back(line.substr(14));
            }
        }
        return devices;
    }
    std::string root_;
};
}  // namespace

int LastStoreError() { return lastError; }
void SetLastStoreError(int code) { lastError = code; }

std::unique_ptr<DriverStore> OpenDriverStore(const platform::Settings& settings, std::string& error) {
    const std::string root = settings.Get("driverstore", "root");
    // A null result comes with error filled in, so the caller has to test the pointer before use.
    if (settings.Get("driverstore", "kind") != "emulated" || root.empty()) {
        error = "only an emulated store with a root is known to this build";
        return nullptr;
    }
    return std::make_unique<StubEmulatedStore>(root);
}

// A compareFlag of 0 or less still prints the ids but removes nothing. The id has to match in
// full, ignoring case; a shared prefix isn't enough.
int RemoveDevicesByHardwareId(DriverStore& store, const std::string& id, int compareFlag, const ErrorBox& box,
                              std::FILE* out) {
    // The first pass covers all devices, the second only present ones. The list is fetched anew
    // for each pass, so devices removed in the first don't come up again. It is a separate vector,
    // so removing from the store doesn't disturb the loop.
    for (bool presentOnly : {false, true}) {
        std::vector<StoreDevice> devices;
        if (!store.ListDevices(presentOnly, devices)) continue;
        for (const StoreDevice& device : devices) {
            for (const std::string& hardwareId : device.hardwareIds) {
                std::fprintf(out, "Compare device ID: [%s]\n", hardwareId.c_str());
                if (compareFlag > 0 && SameIgnoringCase(hardwareId, id)) {
                    std::fprintf(out, "Found! [%s]\n", hardwareId.c_str());
                    if (!store.RemoveDevice(device)) ReportLastError("CallClassInstaller(REMOVE)", box);
                }
            }
        }
    }
    return 0;
}

// Returns 0 when the store has no copy with the source's content, and 1 once one was found and its
// removal requested.
int RemoveInstalledInf(DriverStore& store, const std::string& sourceInf) {
    std::string copy;
    if (!store.FindInstalledCopy(sourceInf, copy)) return 0;
    store.RemoveInstalledCopy(copy);
    return 1;
}

void ReportLastError(const std::string& step, const ErrorBox& box) {
    // Read before the message is built. The codes are errno values, which is why strerror can
    // describe them.
    const int code = LastStoreError();
    box(step + " failed with error " + std::to_string(code) + ": " + std::strerror(code), "Error");
}

// Keeps the final separator, so a file name can be appended directly: "C:\inf/a.inf" gives
// "C:\inf/". A bare file name gives an empty string.
std::string ExtractDirectory(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// count covers the latest Find only, while hits keeps growing over successive calls, so the two
// can differ.
struct CFindInFiles::Impl {
    std::string start, masks;
    std::vector<FindHit> hits;
    int count = 0;
};

CFindInFiles::CFindInFiles(std::string startDirectory, std::string fileMasks, int)
    : impl_(std::make_unique<Impl>()) {
    impl_->start = std::move(startDirectory);
    impl_->masks = std::move(fileMasks);
}
CFindInFiles::~CFindInFiles() = default;

// The lines are converted to upper case but the pattern isn't, so it must be passed in upper case:
// "VID_FFF0" finds "vid_fff0", not the other way round. A line gives one hit however often it
// matches, and carries its original text.
void CFindInFiles::Find(const std::string& pattern, FindReport, const std::atomic<bool>*) {
    impl_->count = 0;
    for (const std::string& name : ListFolder(impl_->start)) {
        // The masks string is used as one shell pattern, and the match respects case.
        if (::fnmatch(impl_->masks.c_str(), name.c_str(), 0) != 0) continue;
        std::ifstream in(impl_->start + "/" + name);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::string upper = line;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper.find(pattern) != std::string::npos) {
                impl_->hits.push_back({impl_->start, name, number, line + "\n"});
                ++impl_->count;
            }
        }
    }
}
// An index past the end throws std::out_of_range rather than reading beyond the array.
FindHit CFindInFiles::GetHit(std::size_t index) const { return impl_->hits.at(index); }
std::size_t CFindInFiles::HitArraySize() const { return impl_->hits.size(); }
int CFindInFiles::HitCount() const { return impl_->count; }

}  // namespace driverinst

namespace platform {
// Finds the fixed version block by its signature and reads the product version words.
std::string GetFileVersionText(const std::string& path) {
    bool ok = false;
    const std::string bytes = driverinst::ReadAll(path, ok);
    // The length is given explicitly, so the bytes are taken as they are and not as a C string.
    const std::string signature("\xBD\x04\xEF\xFE", 4);
    const std::size_t at = ok ? bytes.find(signature) : std::string::npos;
    // The last byte read is at offset 20 + 3 = 23 from the signature, so 24 bytes must be there.
    if (at == std::string::npos || at + 24 > bytes.size()) return {};
    // Reads two bytes, low one first. Without the unsigned casts a byte above 127 could turn
    // negative and spoil the result.
    auto word = [&](std::size_t offset) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + offset]) |
                                     static_cast<unsigned char>(bytes[at + offset + 1]) << 8);
    };
    return std::to_string(word(18)) + "." + std::to_string(word(16)) + "." + std::to_string(word(22)) + "." +
           std::to_string(word(20));
}
}  // namespace platform
