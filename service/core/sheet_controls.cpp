/*
 * Keeps the sheet's dependent switches in step when one control changes, and maps file rows to the
 * tick boxes that govern them and back.
 */
#include "quiltor/sheet_controls.h"

#include <algorithm>

namespace quiltor {

void ToggleAutoBackup(SheetControls& c) {
    c.autoBackup = !c.autoBackup;
    c.nvButtonsEnabled = !c.autoBackup;
}

void ToggleSpc(SheetControls& c) { c.spcEnabled = !c.spcEnabled; }

void ChooseMethod(SheetControls& c, NvMethod method) {
    c.method = method;
    c.spcEnabled = method == NvMethod::Qcn;
}

void EnterPage(SheetControls& c, SheetPage page) {
    // Re-entering the current page must change nothing, or a method picked there by hand would be
    // reset.
    if (page == c.page) return;
    c.page = page;
    const bool customisation = page == SheetPage::Customisation;
    // Qcn survives a page change. Any other method becomes Brt on Customisation and Cnv elsewhere,
    // and ChooseMethod then switches the SPC off.
    if (c.method != NvMethod::Qcn) ChooseMethod(c, customisation ? NvMethod::Brt : NvMethod::Cnv);
    c.cnvEnabled = !customisation;
    c.trustedEnabled = !customisation;
}

VantelBox BoxOfVantelRow(VantelRow row) {
    switch (row) {
        case kCefsFile:
        case kPartitionFile: return kDownloadCefs;
        case kEfsFile: return kDownloadEfs;
        default: return kDownloadNvItems;
    }
}

std::vector<VantelRow> VantelRowsOfBox(VantelBox box) {
    switch (box) {
        case kDownloadCefs: return {kCefsFile, kPartitionFile};
        case kDownloadEfs: return {kEfsFile};
        default: return {kPlainIniFile, kScriptFile};
    }
}

// Empty text counts as blank too, but a newline does not.
bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\t'; });
}

}  // namespace quiltor
