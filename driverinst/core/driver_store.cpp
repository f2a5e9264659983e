/*
 * Creates the driver store that the settings choose and holds the error code that store calls
 * leave behind. OpenDriverStore itself reports differently, with a null pointer and a text in
 * error.
 */
#include "driverinst/driver_store.h"

#include "driverinst/emulated_store.h"
#include "driverinst/linux_store.h"
#include "platform/settings.h"

namespace driverinst {

namespace {
// Each thread has its own code, so a failure must be read on the thread where it happened.
thread_local int lastStoreError = 0;
}  // namespace

int LastStoreError() { return lastStoreError; }
void SetLastStoreError(int code) { lastStoreError = code; }

std::unique_ptr<DriverStore> OpenDriverStore(const platform::Settings& settings, std::string& error) {
    // The kind is compared with exact letter case, so "Linux" is refused as unknown.
    const std::string kind = settings.Get("driverstore", "kind", "linux");
    const std::string root = settings.Get("driverstore", "root");
    if (kind == "linux") return std::make_unique<LinuxDriverStore>(root.empty() ? "/" : root);
    if (kind == "emulated") {
        // No default: an emulated store at "/" would treat the machine's own root as a Windows folder.
        if (root.empty()) {
            error = "The emulated driver store needs a folder: set root in [driverstore].";
            return nullptr;
        }
        return std::make_unique<EmulatedDriverStore>(root);
    }
    error = "Unknown driver store kind \"" + kind + "\" in [driverstore]: use emulated or linux.";
    return nullptr;
}

}  // namespace driverinst
