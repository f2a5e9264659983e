#pragma once
// What the sheet hands the engine's developer entry points: the arguments of an update collected
// from the current page, and the plan of an NV backup or restore.
#include <array>
#include <string>

#include "quiltor/sheet_controls.h"

namespace quiltor {

struct DeveloperArgs {
    int comPort = 0;
    // Image page only.
    bool emergency = false;
    bool trusted = false;
    bool overridePartition = false;
    int nvMethod = 0;  // 1 CNV, 2 BRT, 3 QCN with "auto backup/restore" ticked; else 0
    // Each only when its box is ticked and its field not blank (image page only).
    std::array<std::string, kImageRowCount> images{};
    // Customisation page only, each with its "Download" box.
    std::array<std::string, kVantelRowCount> customisation{};
    std::string code;  // with "SPC enabled"
    int programmerIndex = 0;

    bool operator==(const DeveloperArgs&) const = default;
};

DeveloperArgs CollectDeveloperArgs(const SheetControls& controls, int comPort, int programmerIndex);

// The engine's entry point takes 27 ints, which hold every number and flag of the arguments but
// no path: a path or the code goes as 1 when given and 0 when not (a real entry point would take
// the arguments by address). In order: port, emergency, trusted, override, NV method, the nine
// image paths, the five customisation paths, the code, the programmer index, then zeros.
std::array<int, 27> DeveloperArgInts(const DeveloperArgs& args);

struct NvPlan {
    bool restore = false;
    NvMethod method = NvMethod::Cnv;
    bool asksFile = false;    // BRT and QCN ask for the file first; CNV passes an empty name
    std::string fileTitle;    // "Browse for BRT file" / "Browse for QCN file"
    std::string fileFilter;   // "Files (*.brt)" / "Files (*.qcn)"
    std::string busyText;     // "Backing up..." / "Restoring..."
    std::string successText;  // "Backup completed successfully" / "Restore completed successfully"
};

NvPlan PlanNvBackupRestore(bool restore, NvMethod method);

}  // namespace quiltor
