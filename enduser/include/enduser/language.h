#pragma once
// The program's 30 languages: the LANGTEXT text files (UTF-16LE with a byte-order mark, 150 lines
// ended by CR LF, section headers at fixed lines), the language table, the default language of a
// locale, the fonts that can draw each character set, and the language list of page 2.
// Texts are UTF-8 here; character set and code page remain as facts about a language (right-to-left
// and font choice), not as conversions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace enduser {

inline constexpr int kLangTextLines = 150;
inline constexpr int kFirstLanguageId = 130;
inline constexpr int kLastLanguageId = 159;
inline constexpr int kEnglishId = 140;

// Lines 1..148 of one language (headers are not kept).
class LangText {
public:
    const std::string& Get(int line) const;  // empty for headers and out-of-range numbers
    void Set(int line, std::string text);
    bool IsHeaderLine(int line) const;

private:
    std::array<std::string, 149> lines_{};
};

// Fills text from a LANGTEXT file's bytes. False (text unchanged) when the bytes are not UTF-16LE
// with a byte-order mark; a short file leaves its missing lines empty.
bool ParseLangText(const std::uint8_t* bytes, std::size_t size, LangText& text);

struct LanguageRow {
    int resourceId;           // 130..159
    const char* englishName;  // "Arabic", ..., "Brazilian", ...
    int charset;
    int codePage;
    const char* nativeName;   // our own fixed text (UTF-8); both Chinese entries differ
};
const std::array<LanguageRow, 30>& LanguageTable();
const LanguageRow* FindLanguage(int resourceId);
inline bool IsRightToLeftCharset(int charset) { return charset == 177 || charset == 178; }

}  // namespace enduser
