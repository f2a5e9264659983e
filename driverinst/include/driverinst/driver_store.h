#pragma once
// What the installer needs of the system's device installation services: the device list with
// hardware ids, device removal, installed INF copies, and files below the system folder. Two stores
// stand behind it: an emulated Windows store in a folder tree, and the Linux store of udev rules.
#include <memory>
#include <string>
#include <vector>

namespace platform { class Settings; }

namespace driverinst {

struct StoreDevice {
    std::string instanceId;                // the store's own key of the device
    std::vector<std::string> hardwareIds;  // empty: the device has no hardware id
    bool present = true;                   // plugged in
    int hardwareIdError = 0;               // errno when the ids could not be read; 0: read (or none)
};

// Every failing store call sets the calling thread's last error (errno values), as Windows' calls set
// GetLastError; ReportLastError reads it.
int LastStoreError();
void SetLastStoreError(int code);

class DriverStore {
public:
    virtual ~DriverStore() = default;
    // One line naming the store and its root, for messages.
    virtual std::string Describe() const = 0;
    // Whether this process may change the store; false with a reason the user can act on.
    virtual bool CheckAccess(std::string& reason) const = 0;
    // Devices of all classes: every known one, or only those plugged in. False when the list
    // cannot be made.
    virtual bool ListDevices(bool presentOnly, std::vector<StoreDevice>& devices) = 0;
    virtual bool RemoveDevice(const StoreDevice& device) = 0;
    // The installed copy of a source INF (an oem*.inf with the same bytes), as SetupCopyOEMInf with
    // SP_COPY_REPLACEONLY finds it; false when it was never installed.
    virtual bool FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) = 0;
    // Deletes an installed copy that FindInstalledCopy named, with whatever belongs to it (its .pnf
    // first, then the .inf); a part that is not there is no error.
    virtual bool RemoveInstalledCopy(const std::string& installedCopy) = 0;
    // Installs a source INF as a new oem<N>.inf copy with its .pnf, or finds the copy already there.
    virtual bool InstallInf(const std::string& sourceInf, std::string& installedCopy) = 0;
    // The real folder of a "\"-separated path below the system folder, matched without regard to
    // case; empty when it does not exist or the store has no system folder.
    virtual std::string ResolvePath(const std::string& windowsPath) const = 0;
    // Present: the clean-up steps run below the system folder. Missing: the folder the settings name
    // is not there, so those steps are skipped and reported. NotUsed: a store without such a folder
    // (Linux), whose clean-up steps have nothing to do.
    enum class WindowsFolder { Present, Missing, NotUsed };
    virtual WindowsFolder WindowsDirectoryState() const = 0;
    // Deletes one regular file below the system folder ("\"-separated path, or a real path that
    // ResolvePath gave), never through a link and never outside the store's root.
    virtual bool DeleteStoreFile(const std::string& path) = 0;
};

// The store the settings choose: [driverstore] kind = emulated | linux, root = folder. Null with
// error filled when the settings name no usable store.
std::unique_ptr<DriverStore> OpenDriverStore(const platform::Settings& settings, std::string& error);

}  // namespace driverinst
