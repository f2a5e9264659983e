#include "enduser/language.h"

#include <string_view>

namespace enduser {
namespace {

constexpr int kHeaderLines[] = {0, 9, 18, 45, 61, 87, 102, 112, 139, 149};

const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

bool LangText::IsHeaderLine(int line) const {
    for (int header : kHeaderLines) {
        if (header == line) return true;
    }
    return false;
}

const std::string& LangText::Get(int line) const {
    if (line < 1 || line > 148 || IsHeaderLine(line)) return EmptyText();
    return lines_[static_cast<std::size_t>(line)];
}

void LangText::Set(int line, std::string text) {
    if (line < 1 || line > 148 || IsHeaderLine(line)) return;
    lines_[static_cast<std::size_t>(line)] = std::move(text);
}

bool ParseLangText(const std::uint8_t* bytes, std::size_t size, LangText& text) {
    if (bytes == nullptr || size < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return false;
    // Decode everything after the byte-order mark, then cut lines at CR LF: line n is the text
    // before the first CR LF that is left; with none left, the line is empty and one character
    // of the rest is dropped.
    std::u32string decoded;
    const std::size_t units = size / 2;
    for (std::size_t i = 1; i < units; ++i) {
        char32_t u = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                decoded += 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        decoded += u;
    }
    LangText result;
    std::u32string_view rest(decoded);
    for (int line = 0; line <= 148; ++line) {
        std::size_t end = rest.find(U"\r\n");
        std::u32string_view lineText;
        if (end == std::u32string_view::npos) {
            if (!rest.empty()) rest.remove_prefix(1);
        } else {
            lineText = rest.substr(0, end);
            rest.remove_prefix(end + 2);
        }
        std::string utf8;
        for (char32_t c : lineText) AppendUtf8(utf8, c);
        result.Set(line, std::move(utf8));
    }
    text = std::move(result);
    return true;
}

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

const LanguageRow* FindLanguage(int resourceId) {
    for (const LanguageRow& row : LanguageTable()) {
        if (row.resourceId == resourceId) return &row;
    }
    return nullptr;
}

}  // namespace enduser
