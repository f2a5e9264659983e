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
#include <string_view>
#include <vector>

namespace enduser {

inline constexpr int kLangTextLines = 150;
inline constexpr int kFirstLanguageId = 130;
inline constexpr int kLastLanguageId = 159;
inline constexpr int kEnglishId = 140;

// The section header at a line of a LANGTEXT file ("[MAIN]" at 0 ... "[EOF]" at 149); nullptr for
// a text line.
const char* LangTextHeader(int line);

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

// --- The user's locale -------------------------------------------------------------------------

// Windows-style locale id of a Qt/BCP47 locale name ("pt_BR", "zh-Hant-HK", "sr_RS", "lv"): the
// primary language in the low bits, the region above. A language without an id gives 0x1000, as
// Windows reports for locales it has no number for; "C" and "POSIX" are US English.
int LocaleIdFromName(std::string_view name);

// The language shown first for a locale id: Brazil's Portuguese (1046) is 131, other Portuguese
// 152; Chinese of China (2052) and Singapore (4100) 134, other Chinese 135; Croatian and Serbian
// (0x1A) 136; a primary language the table does not hold gives English with inTable false.
struct DefaultLanguage {
    const LanguageRow* row;
    bool inTable;
};
DefaultLanguage DefaultLanguageForLocale(int localeId);

// The native name of the locale's language as the language list spells it; languages we have no
// texts for keep the system's own name, cut to 17 characters.
std::string NativeLanguageName(std::string_view localeName, std::string_view systemName);

// --- Fonts ---------------------------------------------------------------------------------------

// Ten records, one per code page: 1252, 936, 950, 1255, 1256, 1253, 1254, 874, 1250, 1251.
inline constexpr int kFontRecords = 10;

// Which font families can draw a code page's script (Qt's font database, or a fake in tests).
class FontProvider {
public:
    virtual ~FontProvider() = default;
    virtual std::vector<std::string> FamiliesFor(int codePage) const = 0;
};

struct FontRecord {
    int codePage = 0;
    int charset = 0;
    std::string face;  // the family that counts as usable (a family whose name contains it)
    int system = 0;    // the user's language is written in this code page
    int present = 0;   // the system has some family for this script
    int usable = 0;    // a family matching face exists for this script
};

// The faces of the ten records, in record order: Liberation Sans for the Latin, Greek, Cyrillic
// and Hebrew groups, Noto for Chinese, Arabic and Thai.
std::array<std::string, kFontRecords> DefaultFontFaces();

class FontSupport {
public:
    explicit FontSupport(const std::array<std::string, kFontRecords>& faces = DefaultFontFaces());

    // Clears every record, marks systemCodePage (1252 when it is none of the ten) and asks the
    // provider for each record's script.
    void Fill(int systemCodePage, const FontProvider& provider);

    const std::array<FontRecord, kFontRecords>& Records() const { return records_; }
    const FontRecord* ForCodePage(int codePage) const;
    const FontRecord* ForCharset(int charset) const;

    // The face for a character set when its record is usable, else empty (the font matcher picks).
    std::string FaceForCharset(int charset) const;

private:
    std::array<FontRecord, kFontRecords> records_;
};

// --- Start-up, the language list and its selection ------------------------------------------------

// The choice made when the view is first shown: the locale, the first language and its face, and
// the trace lines of that choice ("Codepage", "Locale ID", "Native Language Name", "Language text").
struct StartupChoice {
    int localeId = 0;
    int codePage = 1252;
    const LanguageRow* row = nullptr;
    std::string languageName;
    FontSupport fonts;
    std::string face;
    std::vector<std::string> trace;
};
StartupChoice ChooseStartupLanguage(std::string_view localeName, std::string_view systemNativeName,
                                    const FontProvider& provider,
                                    const std::array<std::string, kFontRecords>& faces = DefaultFontFaces());

// The entries of page 2's language list (unsorted: the list sorts them): English always; each group
// whose record is the system's under native names, a group only usable under English names.
std::vector<std::string> LanguageListEntries(const FontSupport& fonts);

// The row a list text stands for: its native or English name ("Brazilian" by that name only); when
// several rows match the last one wins; nullptr when none does.
const LanguageRow* MatchLanguage(std::string_view text);

// Applying a list text while currentName is shown: unchanged (nothing to load) when the text is the
// current name; else the row to load (English 140 when nothing matched) and its trace lines.
struct LanguageSelection {
    bool changed = false;
    const LanguageRow* row = nullptr;
    std::vector<std::string> trace;
};
LanguageSelection SelectLanguageText(std::string_view text, std::string_view currentName);

}  // namespace enduser
