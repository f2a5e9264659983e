/*
 * Chooses the startup language and its font from a locale name, and builds and reads back the
 * entries of the language list. A name is split into language, script and region, mapped to a
 * Windows locale id, and from there to a table row; ChooseStartupLanguage runs these steps and
 * collects trace lines. FontSupport keeps one record per code page, and the marks that Fill sets
 * decide which languages LanguageListEntries offers. SelectLanguageText goes the other way, from a
 * chosen entry to a row.
 */
#include <cstdio>
#include <string>

#include "enduser/language.h"

namespace enduser {
namespace {

// Several codes can share a primary id: "hr", "sr" and "bs" all have 0x1A. A search by id must
// therefore also look at resourceId.
struct LanguageCode {
    const char* iso;   // ISO 639 code, lower case
    int primary;       // Windows primary language id
    int resourceId;    // our texts for the language; 0 when we have none
};

// Windows primary language ids of the languages a user locale may name. Rows with a resource id
// are the ones our list shows under our own native names.
constexpr LanguageCode kLanguageCodes[] = {
    {"ar", 0x01, 130}, {"bg", 0x02, 132}, {"ca", 0x03, 133}, {"zh", 0x04, 134}, {"cs", 0x05, 137},
    {"da", 0x06, 138}, {"de", 0x07, 143}, {"el", 0x08, 144}, {"en", 0x09, 140}, {"es", 0x0A, 156},
    {"fi", 0x0B, 141}, {"fr", 0x0C, 142}, {"he", 0x0D, 145}, {"iw", 0x0D, 145}, {"hu", 0x0E, 146},
    {"is", 0x0F, 0},   {"it", 0x10, 148}, {"ja", 0x11, 0},   {"ko", 0x12, 0},   {"nl", 0x13, 139},
    {"nb", 0x14, 150}, {"nn", 0x14, 150}, {"no", 0x14, 150}, {"pl", 0x15, 151}, {"pt", 0x16, 152},
    {"rm", 0x17, 0},   {"ro", 0x18, 0},   {"ru", 0x19, 153}, {"hr", 0x1A, 136}, {"sr", 0x1A, 0},
    {"bs", 0x1A, 0},   {"sk", 0x1B, 154}, {"sq", 0x1C, 0},   {"sv", 0x1D, 157}, {"th", 0x1E, 158},
    {"tr", 0x1F, 159}, {"ur", 0x20, 0},   {"id", 0x21, 147}, {"in", 0x21, 147}, {"uk", 0x22, 0},
    {"be", 0x23, 0},   {"sl", 0x24, 155}, {"et", 0x25, 0},   {"lv", 0x26, 0},   {"lt", 0x27, 0},
    {"fa", 0x29, 0},   {"vi", 0x2A, 0},   {"hy", 0x2B, 0},   {"az", 0x2C, 0},   {"eu", 0x2D, 0},
    {"mk", 0x2F, 0},   {"af", 0x36, 0},   {"ka", 0x37, 0},   {"fo", 0x38, 0},   {"hi", 0x39, 0},
    {"ga", 0x3C, 0},   {"ms", 0x3E, 149}, {"kk", 0x3F, 0},   {"sw", 0x41, 0},   {"uz", 0x43, 0},
    {"bn", 0x45, 0},   {"ta", 0x49, 0},   {"te", 0x4A, 0},   {"cy", 0x52, 0},   {"gl", 0x56, 0},
};

// Locale ids whose region (or script) changes the language shown or its list name.
struct RegionalId {
    const char* iso;
    const char* subtag;  // region, or script when the name has no region
    int localeId;
};
// Subtags are lower case because SplitLocaleName lowers the parts compared with them.
constexpr RegionalId kRegionalIds[] = {
    {"pt", "br", 0x0416},   {"pt", "pt", 0x0816},   {"zh", "cn", 0x0804},   {"zh", "sg", 0x1004},
    {"zh", "tw", 0x0404},   {"zh", "hk", 0x0C04},   {"zh", "mo", 0x1404},   {"zh", "hans", 0x0804},
    {"zh", "hant", 0x7C04}, {"hr", "ba", 0x101A},   {"sr", "cyrl", 0x281A}, {"sr", "latn", 0x241A},
    {"bs", "cyrl", 0x201A}, {"bs", "latn", 0x141A}, {"nn", "no", 0x0814},   {"en", "gb", 0x0809},
};

// Windows has no locale id for these; it reports this one.
constexpr int kCustomLocaleId = 0x1000;

// Changes ASCII letters only, whatever the C locale is, so the bytes of UTF-8 characters pass
// through intact.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct LocaleParts {
    std::string language;
    std::string script;
    std::string region;
};

// "zh_Hant_HK", "pt-BR", "sr_RS.UTF-8@latin": language, then an optional four-letter script and a
// region; an encoding or modifier ends the name.
LocaleParts SplitLocaleName(std::string_view name) {
    // "zh_Hant_HK" becomes zh, hant and hk. "sr_RS.UTF-8@latin" is cut at the dot and becomes sr
    // and rs, with no script.
    LocaleParts parts;
    const std::size_t end = name.find_first_of(".@");
    if (end != std::string_view::npos) name = name.substr(0, end);
    std::size_t index = 0;
    while (!name.empty()) {
        const std::size_t cut = name.find_first_of("_-");
        const std::string part = Lower(name.substr(0, cut));
        if (index == 0) {
            parts.language = part;
        } else if (part.size() == 4 && parts.script.empty() && parts.region.empty()) {
            // A four-letter part counts as the script only before a region is found; after that it
            // is ignored.
            parts.script = part;
        } else if (parts.region.empty()) {
            parts.region = part;
        }
        ++index;
        // With no separator left, cut is npos and the part above already took the rest of the
        // name.
        if (cut == std::string_view::npos) break;
        name.remove_prefix(cut + 1);
    }
    return parts;
}

// "C" and "POSIX" (and no name at all) stand for US English.
bool IsDefaultLocale(const LocaleParts& parts) {
    return parts.language.empty() || parts.language == "c" || parts.language == "posix";
}

// The compare is exact, so iso must be lower case. Returns null for an unlisted language.
const LanguageCode* FindCode(const std::string& iso) {
    for (const LanguageCode& code : kLanguageCodes) {
        if (iso == code.iso) return &code;
    }
    return nullptr;
}

// Regions are tried before scripts: "zh_Hant_HK" gives 0x0C04 from hk, not 0x7C04 from hant. The
// script counts when no region row fits. Zero means no match.
int RegionalLocaleId(const LocaleParts& parts) {
    for (const RegionalId& id : kRegionalIds) {
        if (parts.language == id.iso && parts.region == id.subtag) return id.localeId;
    }
    for (const RegionalId& id : kRegionalIds) {
        if (parts.language == id.iso && parts.script == id.subtag) return id.localeId;
    }
    return 0;
}

// The list spells a name with an upper-case first letter when that letter is ASCII.
std::string ListForm(std::string name) {
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// At most `count` characters of UTF-8 text, never cutting a character in two.
std::string FirstCharacters(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Stops at the first byte of the next character, so the cut falls between characters.
        // "Čeština" with count 2 keeps three bytes, two for the first letter and one for the
        // second.
        if (characters == count) break;
        ++characters;
    }
    return std::string(text.substr(0, i));
}

// The format must hold exactly one conversion for a long, such as %ld or %lx. Output beyond 63
// characters is cut off.
std::string Format(const char* format, long value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// These two arrays and DefaultFontFaces share one index: entry 1 is code page 936, charset 134 and
// "Noto Sans CJK SC". Reorder them together. Entry 0 is also the fallback that Fill marks as the
// system record.
constexpr int kRecordCodePages[kFontRecords] = {1252, 936, 950, 1255, 1256, 1253, 1254, 874, 1250, 1251};
constexpr int kRecordCharsets[kFontRecords] = {0, 134, 136, 177, 178, 161, 162, 222, 238, 204};

// The face may be just a part of the family name, in any ASCII case. An empty face is refused
// first, because searching for empty text would match each family.
bool FamilyMatches(const std::string& family, const std::string& face) {
    return !face.empty() && Lower(family).find(Lower(face)) != std::string::npos;
}

}  // namespace

// The regional table goes first and the language defaults follow, so "pt_BR" is settled before the
// general rule for Portuguese. An unlisted language gives kCustomLocaleId.
int LocaleIdFromName(std::string_view name) {
    const LocaleParts parts = SplitLocaleName(name);
    if (IsDefaultLocale(parts)) return 0x0409;
    if (const int regional = RegionalLocaleId(parts)) return regional;
    const LanguageCode* code = FindCode(parts.language);
    if (code == nullptr) return kCustomLocaleId;
    // Portuguese outside Brazil and Chinese outside the named regions follow Portugal and Taiwan;
    // a Chinese name without region or script is mainland China.
    if (parts.language == "pt") return 0x0816;
    if (parts.language == "zh") return parts.region.empty() ? 0x0804 : 0x0404;
    if (parts.language == "nn") return 0x0814;
    if (parts.language == "sr") return 0x241A;
    if (parts.language == "bs") return 0x141A;
    // Combines the primary id with the default sublanguage 1: "de_AT" has no regional row, so it
    // gives 0x0400 | 0x07 = 0x0407.
    return 0x0400 | code->primary;
}

// Maps a locale id to a row of the table. The row is set in either case; inTable tells a real
// match from the English fallback.
DefaultLanguage DefaultLanguageForLocale(int localeId) {
    // The low byte holds the primary id for the languages in the table: 0x0416 gives 0x16.
    const int primary = localeId & 0xFF;
    int resourceId = 0;
    if (primary == 0x16) {
        // 1046 is 0x0416, Brazil; other Portuguese ids take the Portuguese row.
        resourceId = localeId == 1046 ? 131 : 152;
    } else if (primary == 0x04) {
        // 2052 is 0x0804 and 4100 is 0x1004, the ids for cn and sg, which get Simplified. Hong
        // Kong's 0x0C04 gets Traditional.
        resourceId = (localeId == 2052 || localeId == 4100) ? 134 : 135;
    } else {
        for (const LanguageCode& code : kLanguageCodes) {
            // Codes without texts are passed over, so 0x241A, with primary id 0x1A, ends at the
            // Croatian row. The custom id 0x1000 has a low byte of 0 and matches nothing.
            if (code.primary == primary && code.resourceId != 0) {
                resourceId = code.resourceId;
                break;
            }
        }
    }
    if (resourceId == 0) return {FindLanguage(kEnglishId), false};
    return {FindLanguage(resourceId), true};
}

// Gives the language's name in its own spelling: from our table when we have texts for the
// language, otherwise from the system.
std::string NativeLanguageName(std::string_view localeName, std::string_view systemName) {
    const LocaleParts parts = SplitLocaleName(localeName);
    // The system has no name for the C locale's language; it is English, as its locale id says.
    const LanguageCode* code = FindCode(IsDefaultLocale(parts) ? "en" : parts.language);
    // The detour through the locale id tells the two Chinese rows apart: "zh_TW" gives 0x0404 and
    // then row 135, where the code table alone would give 134.
    if (code != nullptr && code->resourceId != 0) {
        // Chinese is named by its script; Portuguese keeps its name in Brazil too.
        const int id = parts.language == "zh" ? DefaultLanguageForLocale(LocaleIdFromName(localeName)).row->resourceId
                                              : code->resourceId;
        return ListForm(FindLanguage(id)->nativeName);
    }
    // A listed language without texts, such as "ja", ends here, as does an unknown one.
    return FirstCharacters(systemName, 17);
}

// The order must follow kRecordCodePages, since the FontSupport constructor pairs them by index.
std::array<std::string, kFontRecords> DefaultFontFaces() {
    return {"Liberation Sans", "Noto Sans CJK SC", "Noto Sans CJK TC", "Liberation Sans", "Noto Sans Arabic",
            "Liberation Sans", "Liberation Sans",  "Noto Sans Thai",   "Liberation Sans", "Liberation Sans"};
}

// Sets the fixed part of the records; the system, present and usable marks are computed in Fill.
FontSupport::FontSupport(const std::array<std::string, kFontRecords>& faces) {
    for (int i = 0; i < kFontRecords; ++i) {
        records_[static_cast<std::size_t>(i)].codePage = kRecordCodePages[i];
        records_[static_cast<std::size_t>(i)].charset = kRecordCharsets[i];
        records_[static_cast<std::size_t>(i)].face = faces[static_cast<std::size_t>(i)];
    }
}

// Recomputes the marks from scratch, so it may be called again with another code page or provider.
void FontSupport::Fill(int systemCodePage, const FontProvider& provider) {
    bool systemFound = false;
    for (FontRecord& record : records_) {
        record.system = record.codePage == systemCodePage ? 1 : 0;
        systemFound = systemFound || record.system != 0;
        const std::vector<std::string> families = provider.FamiliesFor(record.codePage);
        // Present means that some family covers the code page; usable also needs one whose name
        // contains the record's own face.
        record.present = families.empty() ? 0 : 1;
        record.usable = 0;
        for (const std::string& family : families) {
            if (FamilyMatches(family, record.face)) record.usable = 1;
        }
    }
    // A system code page without a record falls back to entry 0, code page 1252, so that one
    // record is marked as system.
    if (!systemFound) records_[0].system = 1;
}

const FontRecord* FontSupport::ForCodePage(int codePage) const {
    for (const FontRecord& record : records_) {
        if (record.codePage == codePage) return &record;
    }
    return nullptr;
}

const FontRecord* FontSupport::ForCharset(int charset) const {
    for (const FontRecord& record : records_) {
        if (record.charset == charset) return &record;
    }
    return nullptr;
}

// Empty text means that no usable face is known for the charset, either because it has no record
// or because the face was not found.
std::string FontSupport::FaceForCharset(int charset) const {
    const FontRecord* record = ForCharset(charset);
    return record != nullptr && record->usable != 0 ? record->face : std::string();
}

// The order of steps matters: the fonts need their faces before Fill, and Fill must run before
// FaceForCharset reads the usable mark.
StartupChoice ChooseStartupLanguage(std::string_view localeName, std::string_view systemNativeName,
                                    const FontProvider& provider,
                                    const std::array<std::string, kFontRecords>& faces) {
    StartupChoice choice;
    choice.fonts = FontSupport(faces);
    choice.localeId = LocaleIdFromName(localeName);
    const DefaultLanguage language = DefaultLanguageForLocale(choice.localeId);
    choice.row = language.row;
    // This code page comes from the chosen row and is what Fill treats as the system's.
    choice.codePage = language.row->codePage;
    choice.languageName = NativeLanguageName(localeName, systemNativeName);
    choice.trace.push_back(Format("Codepage: %ld", choice.codePage));
    // The value is printed in hexadecimal: 0x0407 gives "Locale ID: 407h".
    choice.trace.push_back(Format("Locale ID: %lxh", choice.localeId));
    choice.trace.push_back("Native Language Name: " + choice.languageName);
    choice.fonts.Fill(choice.codePage, provider);
    choice.trace.push_back(language.inTable ? std::string("Language text: ") + language.row->englishName
                                            : std::string("Default text: English"));
    choice.face = choice.fonts.FaceForCharset(choice.row->charset);
    return choice;
}

// Lists the languages whose code page is the system's or has a usable font. The system group
// appears under native names and the others under English ones: with system code page 1250 the
// list has "Polski" but "Russian".
std::vector<std::string> LanguageListEntries(const FontSupport& fonts) {
    std::vector<std::string> entries;
    auto add = [&entries](int resourceId, bool native) {
        const LanguageRow* row = FindLanguage(resourceId);
        entries.push_back(ListForm(native ? row->nativeName : row->englishName));
    };
    auto group = [&fonts, &add](int codePage, std::initializer_list<int> ids) {
        const FontRecord* record = fonts.ForCodePage(codePage);
        // The record is used without a null test, so the code pages passed below must appear in
        // kRecordCodePages.
        if (record->system == 0 && record->usable == 0) return;
        for (int id : ids) add(id, record->system != 0);
    };
    // English needs no font test and is left out of the 1252 group, so it stands first and appears
    // once.
    add(kEnglishId, true);
    // Brazilian has one name only: the row's native name is that fixed name.
    group(1252, {133, 138, 139, 141, 142, 143, 147, 148, 149, 150, 152, 131, 156, 157});
    group(936, {134});
    group(950, {135});
    group(1255, {145});
    group(1256, {130});
    group(1253, {144});
    group(1254, {159});
    group(874, {158});
    group(1250, {136, 137, 146, 151, 154, 155});
    group(1251, {132, 153});
    return entries;
}

// Finds the row for a list entry. The compare is exact and uses the same ListForm as the list, so
// a change to the spelling there must be made here too. Null means no row has that name.
const LanguageRow* MatchLanguage(std::string_view text) {
    static constexpr int kOrder[] = {130, 132, 133, 135, 134, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145,
                                     146, 147, 148, 149, 150, 151, 152, 131, 153, 156, 154, 155, 157, 158, 159};
    const LanguageRow* match = nullptr;
    for (int id : kOrder) {
        const LanguageRow* row = FindLanguage(id);
        // Both names are tried, as an entry may have been added in either form.
        if (text == row->englishName || text == ListForm(row->nativeName)) match = row;
    }
    return match;
}

// Compares the chosen entry with the current name and looks up its row when they differ.
LanguageSelection SelectLanguageText(std::string_view text, std::string_view currentName) {
    LanguageSelection selection;
    // An unchanged choice returns without a lookup or a trace line.
    if (text == currentName) return selection;
    selection.changed = true;
    selection.row = MatchLanguage(text);
    // A name from outside the table, such as one the system supplied, selects English and still
    // counts as a change.
    if (selection.row == nullptr) {
        selection.row = FindLanguage(kEnglishId);
        selection.trace.push_back("Select default text: English");
    } else {
        selection.trace.push_back(std::string("Select language text: ") + selection.row->englishName);
    }
    return selection;
}

}  // namespace enduser
