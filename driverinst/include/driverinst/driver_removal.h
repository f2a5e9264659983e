#pragma once
// Removal of the phone's devices and installed INF copies, over a DriverStore.
#include <cstdio>
#include <functional>
#include <string>

#include "driverinst/driver_store.h"

namespace driverinst {

// Shows an error box (text, caption); the installer's dialogs implement it.
using ErrorBox = std::function<void(const std::string& text, const std::string& caption)>;

// Removes every device one of whose hardware ids equals id, ignoring case; compare flag 0 only lists
// the ids. Lines go to out ("Compare device ID: [%s]", "Found! [%s]"). Always 0.
int RemoveDevicesByHardwareId(DriverStore& store, const std::string& id, int compareFlag,
                              const ErrorBox& box, std::FILE* out = stdout);
// Deletes the installed copy of a source INF and its .pnf; 0 when it was never installed.
int RemoveInstalledInf(DriverStore& store, const std::string& sourceInf);
// "%s failed with error %d: %s": the step, the thread's last store error and the system's text for it.
std::string FormatLastError(const std::string& step);
// That text in a box captioned "Error".
void ReportLastError(const std::string& step, const ErrorBox& box);
// The drive and folder part of a path, with its trailing separator; empty when it has neither.
std::string ExtractDirectory(const std::string& path);

}  // namespace driverinst
