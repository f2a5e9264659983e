#pragma once
// The Linux form of the driver store under a root R ("/" on a real system): devices are the USB
// devices and interfaces of R/sys/bus/usb/devices with Windows-form hardware ids, removing one
// unbinds it from its driver, and an INF's installed copy is the udev rules file shipped beside it,
// installed as R/etc/udev/rules.d/70-phoneupd-<stem>.rules. It runs no command.
#include <string>
#include <vector>

#include "driverinst/driver_store.h"

namespace driverinst {

class LinuxDriverStore : public DriverStore {
public:
    explicit LinuxDriverStore(std::string root = "/");

    // The installed rules file's path for a source INF ("<dir>/<stem>.inf"); empty without a stem.
    std::string RulesPathFor(const std::string& sourceInf) const;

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
    std::string usbDevicesPath() const;
    bool unbind(const std::string& interfaceName);

    std::string root_;
};

}  // namespace driverinst
