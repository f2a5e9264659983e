#pragma once
// An in-memory driver store for the installer's tests: it records every call in a journal, holds
// devices in a list and a Windows folder in a real temporary folder (so the INF search finds files).
#include <map>
#include <string>
#include <vector>

#include "driverinst/driver_store.h"

class FakeDriverStore : public driverinst::DriverStore {
public:
    explicit FakeDriverStore(std::string windowsFolder) : windows_(std::move(windowsFolder)) {}

    std::string Describe() const override { return "fake store at " + windows_; }
    bool CheckAccess(std::string& reason) const override;
    bool ListDevices(bool presentOnly, std::vector<driverinst::StoreDevice>& devices) override;
    bool RemoveDevice(const driverinst::StoreDevice& device) override;
    bool FindInstalledCopy(const std::string& sourceInf, std::string& installedCopy) override;
    bool RemoveInstalledCopy(const std::string& installedCopy) override;
    bool InstallInf(const std::string& sourceInf, std::string& installedCopy) override;
    std::string ResolvePath(const std::string& windowsPath) const override;
    WindowsFolder WindowsDirectoryState() const override { return windowsState; }
    bool DeleteStoreFile(const std::string& path) override;

    // Journal entries that change something ("remove-device", "delete", "install", "remove-copy").
    std::vector<std::string> Changes() const;

    std::vector<driverinst::StoreDevice> devices;
    std::map<std::string, int> installErrors;  // INF file name -> errno of a failing install
    std::string accessDenied;                  // non-empty: CheckAccess fails with this reason
    WindowsFolder windowsState = WindowsFolder::Present;
    std::vector<std::string> journal;

private:
    std::string windows_;
};
