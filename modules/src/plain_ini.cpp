/*
 * Splits INI text into trimmed lines and reads "key=value" items out of them. The line list, made
 * from memory or from a file, is what counting and lookup walk, and they scan it afresh on each
 * call. Empty lines and lines starting with '#' hold no item. Counting goes through the item
 * parser, while lookup compares the start of the line itself and stops at the first match.
 */
#include "modules/plain_ini.h"

#include "platform/file_io.h"

namespace modules {

namespace {

// The range '\t' to '\r' also covers line feed, vertical tab and form feed, so trimming a piece
// strips its line ending too.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> SplitPlainIniLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // A piece ends after its line feed or at its 1,023rd character, whichever comes first.
        std::size_t end = at;
        while (end < text.size() && end - at < kPlainIniLinePiece) {
            if (text[end++] == '\n') break;
        }
        std::string_view piece = text.substr(at, end - at);
        // The reader works on C strings: a zero byte ends the line's text.
        piece = piece.substr(0, piece.find('\0'));
        // Blank pieces are kept as empty strings, so a line's index equals its piece number.
        lines.emplace_back(TrimBlanks(piece));
        at = end;
    }
    return lines;
}

bool ReadPlainIniLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::vector<std::uint8_t> bytes;
    if (platform::ReadRegularFile(path, kMaxPlainIniSize, bytes) != platform::OpenReadResult::Ok) return false;
    lines = SplitPlainIniLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
}

std::optional<PlainIniItem> ParsePlainIniItem(std::string_view line) {
    if (line.empty() || line.front() == '#') return std::nullopt;
    PlainIniItem item;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        item.value = line;
        return item;
    }
    item.key = TrimBlanks(line.substr(0, equals));
    item.value = TrimBlanks(line.substr(equals + 1));
    // "=5" gives a value but no key, so it is not counted.
    item.counted = equals > 0;
    return item;
}

int CountPlainIniItems(const std::vector<std::string>& lines) {
    int total = 0;
    for (const std::string& line : lines) {
        const std::optional<PlainIniItem> item = ParsePlainIniItem(line);
        if (item && item->counted) ++total;
    }
    return total;
}

std::optional<std::string> FindPlainIniValue(const std::vector<std::string>& lines, std::string_view key) {
    key = TrimBlanks(key);
    for (const std::string& line : lines) {
        if (line.empty() || line.front() == '#') continue;
        // The size test guarantees a character after the key for the next check.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) continue;
        const char next = line[key.size()];
        // Key "NV1" must not match "NV10=5", but does match "NV1 = 5".
        if (next != '=' && next != ' ') continue;
        const std::size_t equals = line.find('=');
        return std::string(TrimBlanks(equals == std::string::npos ? std::string_view(line)
                                                                  : std::string_view(line).substr(equals + 1)));
    }
    return std::nullopt;
}

}  // namespace modules
