/*
 * Turns the sheet's controls into engine arguments, and a backup or restore into its dialog texts.
 * CollectDeveloperArgs copies what the current page and its ticks permit and leaves the rest at
 * its defaults; DeveloperArgInts then flattens that into a list of integers. PlanNvBackupRestore
 * works independently of both.
 */
#include "quiltor/sheet_requests.h"

namespace quiltor {

DeveloperArgs CollectDeveloperArgs(const SheetControls& c, int comPort, int programmerIndex) {
    DeveloperArgs a;
    a.comPort = comPort;
    // Without auto backup the chosen method is not passed on and nvMethod keeps its default.
    if (c.autoBackup) a.nvMethod = static_cast<int>(c.method);
    if (c.page == SheetPage::Images) {
        a.emergency = c.emergency;
        a.trusted = c.trusted;
        a.overridePartition = c.overridePartition;
        for (size_t i = 0; i < c.images.size(); ++i)
            if (c.images[i].ticked && !IsBlank(c.images[i].path)) a.images[i] = c.images[i].path;
    } else {
        for (size_t row = 0; row < c.vantelPaths.size(); ++row) {
            const auto& path = c.vantelPaths[row];
            // One box can cover two rows, so a ticked box may still have a blank row, which stays
            // empty.
            if (c.vantelBoxes[BoxOfVantelRow(static_cast<VantelRow>(row))] && !IsBlank(path)) a.customisation[row] = path;
        }
    }
    if (c.spcEnabled) a.code = c.code;
    a.programmerIndex = programmerIndex;
    return a;
}

std::array<int, 27> DeveloperArgInts(const DeveloperArgs& a) {
    // Seven single values and both path arrays share these 27 places; a longer path array needs a
    // larger size here and more arguments in UpdateDeveloper.
    std::array<int, 27> ints{};
    size_t i = 0;
    ints[i++] = a.comPort;
    ints[i++] = a.emergency;
    ints[i++] = a.trusted;
    ints[i++] = a.overridePartition;
    ints[i++] = a.nvMethod;
    for (const auto& path : a.images) ints[i++] = !path.empty();
    for (const auto& path : a.customisation) ints[i++] = !path.empty();
    ints[i++] = !a.code.empty();
    ints[i++] = a.programmerIndex;
    return ints;
}

NvPlan PlanNvBackupRestore(bool restore, NvMethod method) {
    NvPlan p;
    p.restore = restore;
    p.method = method;
    // Cnv uses no file, so its title and filter stay unset.
    p.asksFile = method != NvMethod::Cnv;
    if (p.asksFile) {
        const char* kind = method == NvMethod::Brt ? "BRT" : "QCN";
        const char* pattern = method == NvMethod::Brt ? "*.brt" : "*.qcn";
        p.fileTitle = std::string("Browse for ") + kind + " file";
        p.fileFilter = std::string("Files (") + pattern + ")";
    }
    p.busyText = restore ? "Restoring..." : "Backing up...";
    p.successText = restore ? "Restore completed successfully" : "Backup completed successfully";
    return p;
}

}  // namespace quiltor
