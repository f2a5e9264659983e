#pragma once
// The sheet pages' browse rows (titles, names and file filters) and "Load from directory", which
// fills the image rows from the file names of one folder.
#include <optional>
#include <string>
#include <vector>

#include "quiltor/sheet_controls.h"

namespace quiltor {

struct BrowseRow {
    const char* title;       // the open-file dialog's title
    const char* firstName;   // the initial file name while the field is empty, first in the filter
    const char* secondName;  // second in the filter
};

const BrowseRow& BrowseRowOf(SheetPage page, int row);

// The dialog's first filter: "Multi-image Files (" or "Vantel Files (" with the row's two names.
std::string BrowseFilter(SheetPage page, int row);
// The chosen file's path as the field takes it: ".mbn" appended on the image page to a file name
// without an extension.
std::string BrowsedPath(SheetPage page, const std::string& chosenPath);

// The names the scan takes from a folder's file names: every "*.mbn", or, only when there is none,
// every "*.Q*"; case is ignored.
std::vector<std::string> PickImageFiles(const std::vector<std::string>& names);
// "Load from directory" over a folder's file names: every image row cleared (box clear, field one
// blank), then each picked name fills the rows whose name it contains or whose mark its extension
// equals, with box ticked (the OTP boot loader's box stays clear). Returns the AMSS image field,
// which the sheet then checks with the engine.
std::string LoadImageRows(SheetControls& controls, const std::string& folder, const std::vector<std::string>& names);
// The names of the regular files in a folder (links followed, nothing opened), sorted; nullopt
// when the folder cannot be read.
std::optional<std::vector<std::string>> ListFolderFiles(const std::string& folder);

}  // namespace quiltor
