#include "nvtools/item_list_text.h"

#include "platform/file_io.h"

#include <vector>

namespace nvtools {

namespace {

bool endsLine(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// The next run of bytes other than ';' from pos on; empty when there is none.
std::string_view nextField(std::string_view line, size_t& pos) {
    while (pos < line.size() && line[pos] == ';') ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ';') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace

ItemListLines::ItemListLines(const char* text, size_t length) : text_(text), length_(text ? length : 0) {
    // Editors on the other platform like to start UTF-8 files with a byte order mark.
    if (length_ >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF && static_cast<unsigned char>(text_[1]) == 0xBB &&
        static_cast<unsigned char>(text_[2]) == 0xBF)
        pos_ = 3;
}

bool ItemListLines::Next(std::string_view& line) {
    if (pos_ >= length_) return false;
    const size_t start = pos_;
    while (pos_ < length_ && !endsLine(text_[pos_])) ++pos_;
    line = std::string_view(text_ + start, pos_ - start);
    if (pos_ < length_) ++pos_;  // one end byte each: CR LF gives an empty line in between
    return true;
}

bool ParseItemListLine(std::string_view line, std::string& name, int32_t& id) {
    if (line.empty() || line == kItemListHeader) return false;
    size_t pos = 0;
    name = std::string(nextField(line, pos));
    const std::string_view idField = nextField(line, pos);
    id = idField.empty() ? 0 : ParseDecimal(idField);
    return true;
}

int ReadItemListText(const char* text, size_t length, CNVItemList& items) {
    ItemListLines lines(text, length);
    std::string_view line;
    std::string name;
    int32_t id = 0;
    int added = 0;
    while (lines.Next(line)) {
        if (!ParseItemListLine(line, name, id)) continue;
        CNVItem item;
        item.SetName(name);
        item.SetId(id);
        items.Add(item);
        ++added;
    }
    return added;
}

bool ReadItemListFile(const std::string& path, CNVItemList& items) {
    std::vector<uint8_t> text;
    if (platform::ReadRegularFile(path, kMaxItemListFileSize, text) != platform::OpenReadResult::Ok) return false;
    ReadItemListText(reinterpret_cast<const char*>(text.data()), text.size(), items);
    return true;
}

}  // namespace nvtools
