/*
 * Holds the numbered interface texts and the table of languages. ParseLangText decodes a UTF-16
 * file and hands its lines to LangText::Set, and Get later returns them by the same line numbers.
 * Header lines keep their place in the numbering but store no text. FindLanguage looks up table
 * rows by resource id.
 */
#include "enduser/language.h"

#include <string_view>

#include "platform/utf_text.h"

namespace enduser {
namespace {

struct Header {
    int line;
    const char* text;
};
constexpr Header kHeaders[] = {
    {0, "[MAIN]"},     {9, "[BUTTON]"},   {18, "[PROCESS]"}, {45, "[ERROR]"},       {61, "[MANUAL]"},
    {87, "[LICENSE]"}, {102, "[VERSION]"}, {112, "[LIBERR]"}, {139, "[WARNERASE]"}, {149, "[EOF]"},
};

// Get returns a reference, so the empty result must outlive the call.
const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

}  // namespace

const char* LangTextHeader(int line) {
    for (const Header& header : kHeaders) {
        if (header.line == line) return header.text;
    }
    return nullptr;
}

bool LangText::IsHeaderLine(int line) const { return LangTextHeader(line) != nullptr; }

// Header lines and numbers outside 1 to 148 read as empty text, so callers need no range check.
const std::string& LangText::Get(int line) const {
    if (line < 1 || line > 148 || IsHeaderLine(line)) return EmptyText();
    return lines_[static_cast<std::size_t>(line)];
}

void LangText::Set(int line, std::string text) {
    if (line < 1 || line > 148 || IsHeaderLine(line)) return;
    lines_[static_cast<std::size_t>(line)] = std::move(text);
}

// The input must start with the little-endian byte-order mark FF FE; otherwise the result is false
// and text is untouched.
bool ParseLangText(const std::uint8_t* bytes, std::size_t size, LangText& text) {
    if (bytes == nullptr || size < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return false;
    // The units after the byte-order mark, cut at CR LF: line n is the text before the first CR LF
    // that is left. Once none is left, this line and every later one stay empty.
    std::u16string units;
    // Starting at 1 skips the mark. The low byte comes first, so 41 00 gives 0x0041. An odd last
    // byte is dropped: size 7 reads bytes 2 to 5.
    for (std::size_t i = 1; i < size / 2; ++i) {
        units += static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    LangText result;
    std::u16string_view rest(units);
    for (int line = 0; line <= 148; ++line) {
        const std::size_t end = rest.find(u"\r\n");
        if (end == std::u16string_view::npos) break;
        result.Set(line, platform::Utf16ToUtf8(rest.substr(0, end)));
        rest.remove_prefix(end + 2);
    }
    // Replaces the whole old text, so lines the new file lacks become empty.
    text = std::move(result);
    return true;
}

// Columns are resource id, English name, charset, code page and native name. The table is static,
// so row pointers from FindLanguage stay valid until the program exits.
const std::array<LanguageRow, 30>& LanguageTable() {
    static const std::array<LanguageRow, 30> table = {{
        {130, "Arabic", 178, 1256, "العربية"},
        {131, "Brazilian", 0, 1252, "Brazilian"},
        {132, "Bulgarian", 204, 1251, "Български"},
        {133, "Catalan", 0, 1252, "Català"},
        {134, "Chinese Simplified", 134, 936, "简体中文"},
        {135, "Chinese Traditional", 136, 950, "繁體中文"},
        {136, "Croatian", 238, 1250, "Hrvatski"},
        {137, "Czech", 238, 1250, "Čeština"},
        {138, "Danish", 0, 1252, "Dansk"},
        {139, "Dutch", 0, 1252, "Nederlands"},
        {140, "English", 0, 1252, "English"},
        {141, "Finnish", 0, 1252, "Suomi"},
        {142, "French", 0, 1252, "Français"},
        {143, "German", 0, 1252, "Deutsch"},
        {144, "Greek", 161, 1253, "Ελληνικά"},
        {145, "Hebrew", 177, 1255, "עברית"},
        {146, "Hungarian", 238, 1250, "Magyar"},
        {147, "Indonesian", 0, 1252, "Bahasa Indonesia"},
        {148, "Italian", 0, 1252, "Italiano"},
        {149, "Malay", 0, 1252, "Bahasa Melayu"},
        {150, "Norwegian", 0, 1252, "Norsk"},
        {151, "Polish", 238, 1250, "Polski"},
        {152, "Portuguese", 0, 1252, "Português"},
        {153, "Russian", 204, 1251, "Русский"},
        {154, "Slovak", 238, 1250, "Slovenčina"},
        {155, "Slovenian", 238, 1250, "Slovenščina"},
        {156, "Spanish", 0, 1252, "Español"},
        {157, "Swedish", 0, 1252, "Svenska"},
        {158, "Thai", 222, 874, "ไทย"},
        {159, "Turkish", 162, 1254, "Türkçe"},
    }};
    return table;
}

// Returns null for an id without a row.
const LanguageRow* FindLanguage(int resourceId) {
    for (const LanguageRow& row : LanguageTable()) {
        if (row.resourceId == resourceId) return &row;
    }
    return nullptr;
}

}  // namespace enduser
