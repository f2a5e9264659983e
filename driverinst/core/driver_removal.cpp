/*
 * Removes devices and installed INF copies through the DriverStore interface and words the
 * messages for failed steps. A failing store call leaves its code in the last store error, which
 * ReportLastError reads, so no other store call may come between the failure and its report.
 */
#include "driverinst/driver_removal.h"

#include <cstring>
#include <vector>

#include "store_files.h"

namespace driverinst {

namespace {
// strerror_r comes in two shapes; either gives the system's text for the code.
[[maybe_unused]] const char* errorText(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
// The GNU form returns the text itself, which need not be in the buffer. Overload resolution picks
// one of the two by the return type, so the other stays unused.
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

std::string systemText(int code) {
    char buffer[256] = {};
    return errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace

// The first pass covers the whole list and the second the present devices, listed afresh, so a
// present device whose removal failed is tried again. The result is 0 even after errors; those are
// reported through box.
int RemoveDevicesByHardwareId(DriverStore& store, const std::string& id, int compareFlag, const ErrorBox& box,
                              std::FILE* out) {
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<StoreDevice> devices;
        // Cleared so that a failing list without a code of its own does not report an older error.
        SetLastStoreError(0);
        if (!store.ListDevices(pass == 1, devices)) {
            // A list that cannot be made ends the pass at once.
            if (LastStoreError() != 0) ReportLastError("EnumDeviceInfo", box);
            continue;
        }
        for (const StoreDevice& device : devices) {
            if (device.hardwareIdError != 0) {
                SetLastStoreError(device.hardwareIdError);
                ReportLastError("GetDeviceRegistryProperty", box);
                // Leaves the device loop, so the devices after this one are not compared in this
                // pass.
                break;
            }
            for (const std::string& hardwareId : device.hardwareIds) {
                if (hardwareId.empty()) break;  // a multi-string ends at its first empty string
                if (out != nullptr) std::fprintf(out, "Compare device ID: [%s]\n", hardwareId.c_str());
                // With a compareFlag of 0 or less the IDs are printed but nothing is removed.
                if (compareFlag > 0 && detail::EqualNoCase(hardwareId, id)) {
                    if (out != nullptr) std::fprintf(out, "Found! [%s]\n", hardwareId.c_str());
                    if (!store.RemoveDevice(device)) ReportLastError("CallClassInstaller(REMOVE)", box);
                }
            }
        }
    }
    return 0;
}

int RemoveInstalledInf(DriverStore& store, const std::string& sourceInf) {
    std::string installedCopy;
    if (!store.FindInstalledCopy(sourceInf, installedCopy)) return 0;
    // The store deletes the .pnf first, then the .inf; a failed deletion goes unreported.
    store.RemoveInstalledCopy(installedCopy);
    // 1 means that a copy was found, not that its deletion succeeded.
    return 1;
}

std::string FormatLastError(const std::string& step) {
    const int code = LastStoreError();
    const std::string text = systemText(code);
    // The first call only measures. The second may write size + 1 bytes because its terminator
    // lands on the string's own final null.
    const int size = std::snprintf(nullptr, 0, "%s failed with error %d: %s", step.c_str(), code, text.c_str());
    std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    std::snprintf(message.data(), message.size() + 1, "%s failed with error %d: %s", step.c_str(), code, text.c_str());
    return message;
}

void ReportLastError(const std::string& step, const ErrorBox& box) {
    const std::string message = FormatLastError(step);
    if (box)
        box(message, "Error");
    else
        std::fprintf(stderr, "%s\n", message.c_str());
}

std::string ExtractDirectory(const std::string& path) {
    const bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    const size_t start = hasDrive ? 2 : 0;
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos || separator < start) return path.substr(0, start);
    return path.substr(0, separator + 1);
}

}  // namespace driverinst
