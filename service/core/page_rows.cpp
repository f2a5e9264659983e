/*
 * Ties the rows of a dialog's two pages to the files they take: the tables give each row its
 * browse title and two name patterns, from which the filter text is built. For a whole folder,
 * ListFolderFiles supplies sorted names and LoadImageRows resets every image row, narrows the
 * names with PickImageFiles and fills the rows that match. Matching ignores case, while stored
 * paths keep the spelling on disk.
 */
#include "quiltor/page_rows.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace quiltor {

namespace {

const std::array<BrowseRow, kImageRowCount> kImageRows{{
    {"Browse for OTP Boot Loader", "obl.mbn", "*.Qobl"},
    {"Browse for Partition Table", "partition.mbn", "*.Qpart"},
    {"Browse for Primary Boot Loader", "pbl.mbn", "*.Qpbl"},
    {"Browse for Secondary Boot Loader Header", "qcsblhd_cfgdata.mbn", "*.Qcsblhd"},
    {"Browse for Secondary Boot Loader", "qcsbl.mbn", "*.Qcsbl"},
    {"Browse for OEM Secondary Boot Loader Header", "oemsblhd.mbn", "*.Qoemsbhd"},
    {"Browse for OEM Secondary Boot Loader", "oemsbl.mbn", "*.Qoemsbl"},
    {"Browse for AMSS Modem Image Header", "amsshd.mbn", "*.Qapphd"},
    {"Browse for AMSS Modem Image", "amss.mbn", "*.Qapp"},
}};

const std::array<BrowseRow, kVantelRowCount> kVantelRows{{
    {"Browse for CEFS file", "*.Qvcefs", "*.bin"},
    {"Browse for partition file", "*.Qpart", "partition.mbn"},
    {"Browse for EFS file", "*.Qzefs", "*.zip"},
    {"Browse for PlainIni file", "*.Qsnv", "*.ini"},
    {"Browse for Script file", "*.Qzcs", "*.zip"},
}};

std::string Lower(std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, and a plain char above 127 may be negative.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The extension with its dot, in lower case; empty when the name has none.
std::string LowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A dot at position 0 does not count, so ".hidden" has no extension, while "amss." yields ".".
    return dot == std::string::npos || dot == 0 ? std::string{} : Lower(name.substr(dot));
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const BrowseRow& BrowseRowOf(SheetPage page, int row) {
    // at() throws std::out_of_range for a bad row; a negative one becomes a huge size_t and throws
    // too.
    return page == SheetPage::Images ? kImageRows.at(static_cast<size_t>(row)) : kVantelRows.at(static_cast<size_t>(row));
}

std::string BrowseFilter(SheetPage page, int row) {
    const BrowseRow& r = BrowseRowOf(page, row);
    // Images row 0 gives "Multi-image Files (obl.mbn *.Qobl)".
    return std::string(page == SheetPage::Images ? "Multi-image Files (" : "Vantel Files (") + r.firstName + " " +
           r.secondName + ")";
}

std::string BrowsedPath(SheetPage page, const std::string& chosenPath) {
    if (page != SheetPage::Images) return chosenPath;
    // Only the last path component is tested, so a dot in a folder name does not stop ".mbn" from
    // being added: "/v1.2/amss" becomes "/v1.2/amss.mbn".
    const std::string name = std::filesystem::path(chosenPath).filename().string();
    return LowerExtension(name).empty() ? chosenPath + ".mbn" : chosenPath;
}

std::vector<std::string> PickImageFiles(const std::vector<std::string>& names) {
    std::vector<std::string> images;
    for (const auto& n : names)
        if (EndsWith(Lower(n), ".mbn")) images.push_back(n);
    // One .mbn name is enough to drop all the .q* names: "amss.mbn" with "x.Qobl" gives just
    // "amss.mbn".
    if (!images.empty()) return images;
    for (const auto& n : names)
        if (LowerExtension(n).rfind(".q", 0) == 0) images.push_back(n);
    return images;
}

std::string LoadImageRows(SheetControls& controls, const std::string& folder, const std::vector<std::string>& names) {
    // A row that nothing matches keeps this single space as its path, so the function returns " "
    // when no AMSS image is found.
    for (auto& row : controls.images) row = {false, " "};
    for (const auto& name : PickImageFiles(names)) {
        const std::string lower = Lower(name);
        const std::string extension = LowerExtension(name);
        for (size_t i = 0; i < kImageRows.size(); ++i) {
            // The mark is the pattern's extension: "*.Qobl" -> ".qobl".
            const std::string mark = Lower(std::string(kImageRows[i].secondName).substr(1));
            // The first test is a substring search, so "old_amss.mbn" fits the "amss.mbn" row.
            // When several names fit one row, the last in the list wins.
            if (lower.find(kImageRows[i].firstName) == std::string::npos && extension != mark) continue;
            // The field keeps the name as it is on disk: only the matching ignores case.
            controls.images[i].path = (std::filesystem::path(folder) / name).string();
            // The OTP row gets its path but stays unticked.
            controls.images[i].ticked = i != kOtpBootLoader;
        }
    }
    return controls.images[kAmssImage].path;
}

std::optional<std::vector<std::string>> ListFolderFiles(const std::string& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // An entry whose type cannot be read is left out and does not fail the listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the result repeatable. The order is by
    // character code, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quiltor
