#pragma once
// Item list texts, the lists of NV items to back up: one "name;id" per line, the header line
// "Item Name;ID" skipped. Text is UTF-8 (or any byte text); names are kept as their bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nvtools/nv_item.h"

namespace nvtools {

inline constexpr std::string_view kItemListHeader = "Item Name;ID";

// Splits a text into lines: a line feed, a carriage return and a zero byte each end a line, and
// a last line without an end is still a line. Never reads beyond the given length. A UTF-8 byte
// order mark at the very start is not part of the first line.
class ItemListLines {
public:
    ItemListLines(const char* text, size_t length);
    explicit ItemListLines(std::string_view text) : ItemListLines(text.data(), text.size()) {}
    // The next line (without its end); false when the text is used up.
    bool Next(std::string_view& line);

private:
    const char* text_;
    size_t length_;
    size_t pos_ = 0;
};

// One line: false when it names no item (empty, or the exact header). Otherwise runs of ';'
// separate fields, leading ones skipped: the first field is the name, the second the id
// (ParseDecimal); a missing field gives an empty name or id 0.
bool ParseItemListLine(std::string_view line, std::string& name, int32_t& id);

// Appends one item (name, id, no data) per item line of the text; returns the number added.
int ReadItemListText(const char* text, size_t length, CNVItemList& items);

// No real item list comes near this size; a larger file is refused unread.
inline constexpr uint64_t kMaxItemListFileSize = 64u << 20;

// The same over a file, opened without blocking; false when it cannot be read, is not a regular
// file or is larger than kMaxItemListFileSize.
bool ReadItemListFile(const std::string& path, CNVItemList& items);

}  // namespace nvtools
