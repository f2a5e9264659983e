#pragma once
// An emulated Windows driver store in a folder tree R: R/Inf (INF files and their installed
// oem<N>.inf copies), R/System32/drivers and the device list R/devices.ini. Names below R match
// without regard to case, as Windows' do. Tests and the demo fill it through AddDevice.
#include <string>
#include <vector>

#include "driverinst/driver_store.h"

namespace driverinst {

// One device of devices.ini: a section named by the instance id, with present = 0/1, one
// hardware_id = line per id in order, and failures to inject: remove_error = <errno> makes its
// removal fail with that code, hwid_error = <errno> makes reading its ids fail.
struct EmulatedDevice {
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    bool present = true;
    int removeError = 0;
    int hwidError = 0;
};

class EmulatedDriverStore : public DriverStore {
public:
    explicit EmulatedDriverStore(std::string root);

    const std::string& Root() const { return root_; }
    // Creates R, R/Inf and R/System32/drivers where they are missing.
    bool CreateFolders();
    // Adds the device, or replaces the one with the same instance id. Refused (EINVAL): ids that
    // the list file cannot hold (empty, line breaks, brackets, comment characters, over 150 bytes).
    bool AddDevice(const EmulatedDevice& device);
    // Every device in file order; empty when the list is missing or cannot be read.
    std::vector<EmulatedDevice> Devices() const;
    // Devices, then the files of Inf and System32/drivers, each sorted: for showing before/after.
    std::string DumpStore() const;

    std::string Describe() const override;
    bool CheckAccess(std::string& reason) const override;
    bool ListDevices(bool presentOnly, std::vector<StoreDevice>& devices) override;
    bool RemoveDevice(const StoreDevice& device) override;
    bool FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) override;
    bool RemoveInstalledCopy(const std::string& installedCopy) override;
    bool InstallInf(const std::string& sourceInf, std::string& installedCopy) override;
    std::string ResolvePath(const std::string& windowsPath) const override;
    WindowsFolder WindowsDirectoryState() const override;
    bool DeleteStoreFile(const std::string& path) override;

private:
    bool readDevices(std::vector<EmulatedDevice>& devices) const;
    bool writeDevices(const std::vector<EmulatedDevice>& devices);

    std::string root_;
};

}  // namespace driverinst
