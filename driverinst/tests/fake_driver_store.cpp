/*
 * Plays back outcomes that a test sets beforehand in public members, and logs copy lookups,
 * removals, installs and deletes before doing their work, so failed attempts appear in the journal
 * too. Devices are a plain list edited in place, while store files are real files below the
 * Windows folder. Failures are reported as false, with the code in the shared last store error.
 */
#include "fake_driver_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

using driverinst::StoreDevice;

namespace {
// Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes
// back.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
}  // namespace

bool FakeDriverStore::CheckAccess(std::string& reason) const {
    reason = accessDenied;
    return accessDenied.empty();
}

bool FakeDriverStore::ListDevices(bool presentOnly, std::vector<StoreDevice>& out) {
    out.clear();
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(out),
                 [&](const StoreDevice& d) { return !presentOnly || d.present; });
    driverinst::SetLastStoreError(0);
    return true;
}

bool FakeDriverStore::RemoveDevice(const StoreDevice& device) {
    journal.push_back("remove-device " + device.instanceId);
    // An unknown id erases nothing and still counts as success.
    std::erase_if(devices, [&](const StoreDevice& d) { return d.instanceId == device.instanceId; });
    return true;
}

// Every lookup ends as not found, even after a successful InstallInf, because no installed copies
// are kept.
bool FakeDriverStore::FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) {
    journal.push_back("find-copy " + BaseName(sourceInf));
    installedCopy.clear();
    driverinst::SetLastStoreError(ENOENT);
    return false;
}

bool FakeDriverStore::RemoveInstalledCopy(const std::string& installedCopy) {
    journal.push_back("remove-copy " + installedCopy);
    return true;
}

bool FakeDriverStore::InstallInf(const std::string& sourceInf, std::string& installedCopy) {
    const std::string name = BaseName(sourceInf);
    journal.push_back("install " + name);
    // Keys are bare file names such as "zser.inf"; on a scripted failure installedCopy keeps its
    // old value.
    if (auto failure = installErrors.find(name); failure != installErrors.end()) {
        driverinst::SetLastStoreError(failure->second);
        return false;
    }
    installedCopy = "oem-" + name;
    return true;
}

// With the folder "/tmp/w", "Inf\zser.inf" becomes "/tmp/w/Inf/zser.inf"; a path that does not
// exist gives an empty string.
std::string FakeDriverStore::ResolvePath(const std::string& windowsPath) const {
    std::string path = windowsPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string real = windows_ + "/" + path;
    return ::access(real.c_str(), F_OK) == 0 ? real : std::string();
}

bool FakeDriverStore::DeleteStoreFile(const std::string& path) {
    journal.push_back("delete " + path);
    const std::string real = ResolvePath(path);
    if (real.empty() || ::unlink(real.c_str()) != 0) {
        driverinst::SetLastStoreError(ENOENT);
        return false;
    }
    return true;
}

std::vector<std::string> FakeDriverStore::Changes() const {
    std::vector<std::string> changes;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    std::copy_if(journal.begin(), journal.end(), std::back_inserter(changes),
                 [](const std::string& e) { return e.rfind("find-copy", 0) != 0; });
    return changes;
}
