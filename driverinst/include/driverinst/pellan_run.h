#pragma once
// The installer's whole run: choose what to do, remove the phone's old drivers, install the new INF
// files, and tell the user how it went. Qt-free; the dialogs come in through PellanUi.
#include <cstdio>
#include <string>
#include <vector>

namespace platform { class Settings; }

namespace driverinst {

class DriverStore;
class PellanUi;

inline constexpr int kActionInstall = 1;
inline constexpr int kActionRemove = 2;
inline constexpr int kScenarioAnswered = 0x1000;
inline constexpr const char* kPellanTitle = "Pellan";

struct PellanResult {
    int actions = 0;                    // kActionInstall | kActionRemove, 0 for nothing
    std::vector<std::string> failures;  // one line per failed step, as the final message names them
};

// args[0] is the program path; ownDirectory is the folder of the running executable (never taken
// from args[0], which the caller controls). Messages of the device removal and of a failed zusb
// install also go to out.
PellanResult RunPellan(const std::vector<std::string>& args, const std::string& ownDirectory,
                       DriverStore& store, const platform::Settings& settings, PellanUi& ui,
                       std::FILE* out);

}  // namespace driverinst
