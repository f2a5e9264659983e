#pragma once
// The developer sheet's controls as plain state, and the rules that tie them together: the NV
// buttons follow "auto backup/restore", the code field follows "SPC enabled", CNV/BRT/QCN are one
// choice that also sets "SPC enabled", and the customisation page swaps CNV for BRT while it is open.
#include <array>
#include <string>
#include <vector>

namespace quiltor {

// The NV backup/restore method, numbered as the engine's developer entry points take it.
enum class NvMethod { Cnv = 1, Brt = 2, Qcn = 3 };

enum class SheetPage { Images = 0, Customisation = 1 };

// The image page's nine rows, in the page's order.
enum ImageRow {
    kOtpBootLoader,
    kPartitionTable,
    kPrimaryBootLoader,
    kSecBootLoaderHeader,
    kSecBootLoader,
    kOemSecBootLoaderHeader,
    kOemSecBootLoader,
    kAmssImageHeader,
    kAmssImage,
    kImageRowCount
};

// The customisation page's five path fields and its three boxes.
enum VantelRow { kCefsFile, kPartitionFile, kEfsFile, kPlainIniFile, kScriptFile, kVantelRowCount };
enum VantelBox { kDownloadCefs, kDownloadEfs, kDownloadNvItems, kVantelBoxCount };

struct ImageRowState {
    bool ticked = false;
    std::string path;
};

struct SheetControls {
    bool autoBackup = true;
    bool nvButtonsEnabled = false;  // "NV Backup" and "NV Restore"
    bool spcEnabled = false;        // the code field is enabled exactly while this is set
    std::string code;               // the service programming code field
    NvMethod method = NvMethod::Cnv;
    bool cnvEnabled = true;
    bool trustedEnabled = true;
    bool trusted = false;
    bool emergency = false;
    bool overridePartition = false;
    SheetPage page = SheetPage::Images;
    std::array<ImageRowState, kImageRowCount> images{};
    std::array<bool, kVantelBoxCount> vantelBoxes{};
    std::array<std::string, kVantelRowCount> vantelPaths{};
};

void ToggleAutoBackup(SheetControls& c);
void ToggleSpc(SheetControls& c);
// Choosing one method clears the other two; CNV and BRT turn "SPC enabled" off, QCN turns it on.
void ChooseMethod(SheetControls& c, NvMethod method);
// Entering the customisation page chooses BRT (unless QCN is chosen) and disables "CNV" and
// "Trusted"; going back to the image page chooses CNV again (unless QCN) and enables both.
void EnterPage(SheetControls& c, SheetPage page);

// The box of a customisation row, and the rows a box browses for when it is ticked, in order.
VantelBox BoxOfVantelRow(VantelRow row);
std::vector<VantelRow> VantelRowsOfBox(VantelBox box);

// A path field that holds nothing but blanks (the scan leaves one blank in every row it clears).
bool IsBlank(const std::string& text);

}  // namespace quiltor
