#pragma once
// Plain ini files, the key/value input of a customisation: read as text lines of at most 1,023
// characters each (a longer line comes as several), trimmed on both sides. A line that is not
// empty and does not begin with '#' is an item line; its key is the text before the first '=', its
// value the text after it (a line without '=' has an empty key and is all value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modules {

// Far beyond any real plain ini; a larger file is not read.
inline constexpr std::uint64_t kMaxPlainIniSize = 64u << 20;
// The longest line piece, as a 1,024-byte line buffer takes it.
inline constexpr std::size_t kPlainIniLinePiece = 1023;

// Blanks (space, tab, CR, LF, VT, FF) cut from both ends.
std::string_view TrimBlanks(std::string_view text);

// The trimmed lines of a text, cut as a 1,024-byte line reader cuts them; a last line without
// a line feed is a line too.
std::vector<std::string> SplitPlainIniLines(std::string_view text);

// Reads the lines of a regular file of at most kMaxPlainIniSize bytes (opened without blocking);
// false when it cannot be read.
bool ReadPlainIniLines(const std::string& path, std::vector<std::string>& lines);

struct PlainIniItem {
    std::string key;
    std::string value;
    bool counted = false;  // the first '=' stands after at least one character
};

// The item of a trimmed line; nothing for an empty line or a comment.
std::optional<PlainIniItem> ParsePlainIniItem(std::string_view line);

// The number of counted item lines: the progress total of a conversion.
int CountPlainIniItems(const std::vector<std::string>& lines);

// The value of the first line (comments skipped) that begins with key followed by '=' or a
// space: the text after the line's first '=' (the whole line without one), trimmed.
std::optional<std::string> FindPlainIniValue(const std::vector<std::string>& lines, std::string_view key);

}  // namespace modules
