// The language of a locale, the fonts of each script, the list of page 2 and its selection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "enduser/language.h"
#include "fake_fonts.h"

namespace {

using namespace enduser;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

using enduser_test::FakeFonts;

// Checks two steps in a row: a locale name becomes a numeric id, and that id alone picks the
// language row. The low ten bits of an id hold the language and the bits above them the region, so
// 0x0416 and 0x0816 are both language 0x16, with regions 1 and 2.
TEST(LanguageLocale, NamesToLocaleIdsAndFirstLanguage) {
    struct Case {
        const char* name;
        int localeId;
        int resourceId;
        bool inTable;
    };
    const Case cases[] = {
        {"pt_BR", 0x0416, 131, true},      {"pt_PT", 0x0816, 152, true},     {"pt_AO", 0x0816, 152, true},
        {"zh_CN", 0x0804, 134, true},      {"zh_SG", 0x1004, 134, true},     {"zh_HK", 0x0C04, 135, true},
        {"zh_TW", 0x0404, 135, true},      {"zh_MO", 0x1404, 135, true},     {"zh-Hant-HK", 0x0C04, 135, true},
        {"zh_Hans", 0x0804, 134, true},    {"zh_Hant", 0x7C04, 135, true},   {"zh", 0x0804, 134, true},
        {"hr_HR", 0x041A, 136, true},      {"sr_RS", 0x241A, 136, true},     {"sr_Cyrl_RS", 0x281A, 136, true},
        {"bs_BA", 0x141A, 136, true},      {"lv_LV", 0x0426, 140, false},    {"ja_JP", 0x0411, 140, false},
        {"xx_YY", 0x1000, 140, false},     {"de_DE.UTF-8", 0x0407, 143, true}, {"en_US", 0x0409, 140, true},
        {"en_GB", 0x0809, 140, true},      {"C", 0x0409, 140, true},         {"", 0x0409, 140, true},
        {"ms_MY", 0x043E, 149, true},      {"nb_NO", 0x0414, 150, true},     {"nn_NO", 0x0814, 150, true},
        {"he_IL", 0x040D, 145, true},      {"iw_IL", 0x040D, 145, true},     {"id_ID", 0x0421, 147, true},
        {"sl_SI", 0x0424, 155, true},      {"th_TH", 0x041E, 158, true},     {"tr_TR", 0x041F, 159, true},
        {"ar_EG", 0x0401, 130, true},      {"EL-gr", 0x0408, 144, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocaleIdFromName(c.name), c.localeId);
        // A language without a row still gets one, English with id 140, so the row can be read in
        // every case here. Only inTable tells lv_LV, which falls back to 140, from en_US, which
        // really belongs there.
        const DefaultLanguage language = DefaultLanguageForLocale(c.localeId);
        EXPECT_EQ(language.row->resourceId, c.resourceId);
        EXPECT_EQ(language.inTable, c.inTable);
    }
    // Ids the system may report directly, with other regions of the same languages.
    EXPECT_EQ(DefaultLanguageForLocale(0x081A).row->resourceId, 136);
    // 0x0C1A and 0x041A share the low ten bits 0x01A, so an id that no name above produces still
    // lands on row 136.
    EXPECT_EQ(DefaultLanguageForLocale(0x0C1A).row->resourceId, 136);
    // Region 5 of language 0x16 goes to 152 like 0x0816; among these cases only 0x0416 selects
    // 131.
    EXPECT_EQ(DefaultLanguageForLocale(0x1416).row->resourceId, 152);
    // 2052 is 0x0804 and the 4100 below is 0x1004, the ids of zh_CN and zh_SG above written in
    // decimal.
    EXPECT_EQ(DefaultLanguageForLocale(2052).row->resourceId, 134);
    EXPECT_EQ(DefaultLanguageForLocale(4100).row->resourceId, 134);
}

// The name is the system's own unless the locale has a fixed one: "português" gains its capital
// and "中文" is split by script, while sr_RS keeps "српски" although its row is the one Croatian
// uses. Long names are cut to 17 characters.
TEST(LanguageLocale, NativeNames) {
    // Forty characters, well past the limit, so the expected result is the first 17.
    const std::string longName(40, 'x');
    struct Case {
        const char* locale;
        std::string system;
        std::string expected;
    };
    const Case cases[] = {
        {"pt_BR", "português", "Português"},
        {"zh_TW", "中文", "繁體中文"},
        {"zh_CN", "中文", "简体中文"},
        {"de_AT", "Deutsch", "Deutsch"},
        {"lv_LV", "latviešu", "latviešu"},
        {"sr_RS", "српски", "српски"},
        {"xx", longName, std::string(17, 'x')},
        // The C locale is US English; the system gives its language no name.
        {"C", "", "English"},
        {"POSIX", "", "English"},
        {"C.UTF-8", "", "English"},
        {"", "", "English"},
        // Seventeen characters, not bytes, and never half a character.
        {"xx", "ĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀ", "ĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀĀ"},
    };
    for (const Case& c : cases) EXPECT_EQ(NativeLanguageName(c.locale, c.system), c.expected) << c.locale;
}

// A font record has two levels: present means that the provider offers some family for the code
// page, usable means that the record's configured face is among them. Code page 1253 has only
// DejaVu Sans here, so it is present but not usable.
TEST(LanguageFonts, RecordsFromTheProvider) {
    const FakeFonts fonts({{1252, {"DejaVu Sans", "liberation sans narrow"}},
                           {1253, {"DejaVu Sans"}},
                           {936, {"Noto Sans CJK SC", "Noto Sans CJK TC"}},
                           {874, {"Noto Sans Thai"}}});
    struct Case {
        int systemCodePage;
        int systemRecord;
    };
    // 932 has no record to mark as the system's, so the mark goes to 1252 instead.
    for (const Case c : {Case{1253, 1253}, Case{936, 936}, Case{932, 1252}, Case{1252, 1252}}) {
        SCOPED_TRACE(c.systemCodePage);
        FontSupport support;
        support.Fill(c.systemCodePage, fonts);
        for (const FontRecord& record : support.Records()) {
            // Checked over all the records, so a second system mark left on another record would
            // fail too.
            EXPECT_EQ(record.system, record.codePage == c.systemRecord ? 1 : 0) << record.codePage;
        }
        // The default face "Liberation Sans" is matched by "liberation sans narrow", so a family
        // that continues after the face name counts as well.
        EXPECT_EQ(support.ForCodePage(1252)->usable, 1);  // by name, whatever the letter case
        EXPECT_EQ(support.ForCodePage(1253)->present, 1);
        EXPECT_EQ(support.ForCodePage(1253)->usable, 0);
        EXPECT_EQ(support.ForCodePage(936)->usable, 1);
        EXPECT_EQ(support.ForCodePage(950)->present, 0);
        EXPECT_EQ(support.ForCodePage(874)->usable, 1);
        EXPECT_EQ(support.ForCodePage(1251)->present, 0);
        // The face of the start-up rule: only a usable record gives one.
        EXPECT_EQ(support.FaceForCharset(0), "Liberation Sans");
        // Charsets stand for code pages here: 134 reads the 936 record, 136 the 950 one, 161 the
        // 1253 one and 222 the 874 one.
        EXPECT_EQ(support.FaceForCharset(134), "Noto Sans CJK SC");
        EXPECT_EQ(support.FaceForCharset(136), "");
        // Families exist for 1253, but not the configured one, so the answer is empty rather than
        // some other installed face.
        EXPECT_EQ(support.FaceForCharset(161), "");
        EXPECT_EQ(support.FaceForCharset(222), "Noto Sans Thai");
        EXPECT_EQ(support.FaceForCharset(128), "");
    }
    // Configured faces replace the defaults; a record without a face is never usable.
    std::array<std::string, kFontRecords> faces = DefaultFontFaces();
    // Faces go by position: entry 0 belongs to the 1252 record and entry 7 to the 874 record.
    // "DejaVu" is enough to match the family "DejaVu Sans", and the configured text comes back,
    // not the family's full name.
    faces[0] = "DejaVu";
    faces[7] = "";
    FontSupport configured(faces);
    configured.Fill(1252, fonts);
    EXPECT_EQ(configured.FaceForCharset(0), "DejaVu");
    // Noto Sans Thai is still offered, so present stays 1; only the missing face makes the record
    // unusable. An empty text would fit the start of any family name, hence the separate rule.
    EXPECT_EQ(configured.ForCodePage(874)->usable, 0);
    EXPECT_EQ(configured.ForCodePage(874)->present, 1);
}

// Runs the whole start-up choice from locale to trace. The trace is compared line by line and in
// order, with the id in lowercase hex without leading zeros, so 0x0C04 reads "c04h". The last line
// starts with "Default text" when the locale's language has no row, as for lv_LV, and with
// "Language text" otherwise.
TEST(LanguageStartup, TraceLinesAndFace) {
    const FakeFonts fonts({{1252, {"Liberation Sans"}},
                           {1253, {"Liberation Sans"}},
                           {950, {"Noto Sans CJK TC"}},
                           {1256, {"DejaVu Sans"}}});
    struct Case {
        const char* locale;
        const char* systemName;
        int resourceId;
        const char* face;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"lv_LV", "latviešu", 140, "Liberation Sans",
         {"Codepage: 1252", "Locale ID: 426h", "Native Language Name: latviešu", "Default text: English"}},
        {"pt_BR", "português", 131, "Liberation Sans",
         {"Codepage: 1252", "Locale ID: 416h", "Native Language Name: Português", "Language text: Brazilian"}},
        {"el_GR", "Ελληνικά", 144, "Liberation Sans",
         {"Codepage: 1253", "Locale ID: 408h", "Native Language Name: Ελληνικά", "Language text: Greek"}},
        {"zh_HK", "中文", 135, "Noto Sans CJK TC",
         {"Codepage: 950", "Locale ID: c04h", "Native Language Name: 繁體中文", "Language text: Chinese Traditional"}},
        {"C", "", 140, "Liberation Sans",
         {"Codepage: 1252", "Locale ID: 409h", "Native Language Name: English", "Language text: English"}},
        {"ar_SA", "العربية", 130, "",
         {"Codepage: 1256", "Locale ID: 401h", "Native Language Name: العربية", "Language text: Arabic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const StartupChoice choice = ChooseStartupLanguage(c.locale, c.systemName, fonts);
        EXPECT_EQ(choice.row->resourceId, c.resourceId);
        // Empty for ar_SA: code page 1256 offers only DejaVu Sans, which is not its configured
        // face. The language is chosen all the same.
        EXPECT_EQ(choice.face, c.face);
        EXPECT_EQ(choice.trace, c.trace);
        // The code page of the choice must have a record, since the result is used without a null
        // check.
        EXPECT_EQ(choice.fonts.ForCodePage(choice.codePage)->system, 1);
    }
}

// English is always listed. The group of the system's code page appears in native names even
// without fonts; another group appears in English names, and only when its font record is usable.
// On the Greek system this gives Ελληνικά beside Arabic and Turkish, while the Cyrillic languages
// are missing because 1251 has only DejaVu Sans.
TEST(LanguageList, GroupsBySystemAndUsableFonts) {
    // "Brazilian" is spelled the same in the native and the English list, which keeps it apart
    // from "Português".
    const std::vector<std::string> latin1Native = {"Català",  "Dansk",         "Nederlands", "Suomi",   "Français",
                                                   "Deutsch", "Bahasa Indonesia", "Italiano", "Bahasa Melayu",
                                                   "Norsk",   "Português",     "Brazilian",  "Español", "Svenska"};
    const std::vector<std::string> latin1English = {"Catalan",   "Danish", "Dutch",     "Finnish",   "French",
                                                    "German",    "Indonesian", "Italian", "Malay", "Norwegian",
                                                    "Portuguese", "Brazilian", "Spanish", "Swedish"};
    const std::vector<std::string> latin2English = {"Croatian", "Czech", "Hungarian", "Polish", "Slovak", "Slovenian"};
    const std::vector<std::string> latin2Native = {"Hrvatski", "Čeština", "Magyar", "Polski", "Slovenčina", "Slovenščina"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const FakeFonts latinGreekArabic({{1252, {"Liberation Sans"}},
                                      {1250, {"Liberation Sans"}},
                                      {1254, {"Liberation Sans"}},
                                      {1253, {"Liberation Sans"}},
                                      {1251, {"DejaVu Sans"}},  // present, not the configured face
                                      {1256, {"Noto Sans Arabic"}}});
    const FakeFonts none({});
    struct Case {
        const char* name;
        int systemCodePage;
        // A reference, so both providers must outlive the table; they are declared before it in
        // the same scope.
        const FontProvider& fonts;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Greek system", 1253, latinGreekArabic,
         join({{"English", "Ελληνικά", "Arabic", "Turkish"}, latin1English, latin2English})},
        {"Western system", 1252, latinGreekArabic,
         join({{"English", "Greek", "Arabic", "Turkish"}, latin1Native, latin2English})},
        {"Central European system", 1250, latinGreekArabic,
         join({{"English", "Greek", "Arabic", "Turkish"}, latin1English, latin2Native})},
        {"Chinese system without fonts", 936, none, {"English", "简体中文"}},
        {"Russian system without fonts", 1251, none, {"English", "Български", "Русский"}},
        {"no fonts, unknown system", 932, none, join({{"English"}, latin1Native})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FontSupport support;
        support.Fill(c.systemCodePage, c.fonts);
        // The order is left open, but the number of entries is not: a language listed twice fails.
        EXPECT_THAT(LanguageListEntries(support), UnorderedElementsAreArray(c.expected));
    }
}

// A list text matches a row by its native or its English name, letter case included, so
// "brazilian" finds nothing. "Português" means row 152 here, although start-up reports the same
// name for a pt_BR system.
TEST(LanguageList, MatchingAndApplyingATextOfTheList) {
    struct Case {
        const char* text;
        int resourceId;  // 0: no row
    };
    const Case cases[] = {
        {"Brazilian", 131}, {"Português", 152},           {"Portuguese", 152}, {"繁體中文", 135},
        {"简体中文", 134},  {"Chinese Simplified", 134},  {"English", 140},    {"Ελληνικά", 144},
        {"Greek", 144},     {"Slovenščina", 155},         {"brazilian", 0},    {"Latviešu", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        const LanguageRow* row = MatchLanguage(c.text);
        EXPECT_EQ(row == nullptr ? 0 : row->resourceId, c.resourceId) << c.text;
    }

    // The first argument is the newly chosen text, the second the one in force. Equal texts end
    // the work early, with nothing to trace.
    const LanguageSelection same = SelectLanguageText("Deutsch", "Deutsch");
    EXPECT_FALSE(same.changed);
    EXPECT_TRUE(same.trace.empty());

    const LanguageSelection brazilian = SelectLanguageText("Brazilian", "Português");
    EXPECT_TRUE(brazilian.changed);
    EXPECT_EQ(brazilian.row->resourceId, 131);
    EXPECT_EQ(brazilian.row->codePage, 1252);
    EXPECT_EQ(brazilian.row->charset, 0);
    EXPECT_THAT(brazilian.trace, ElementsAre("Select language text: Brazilian"));

    // The texts are compared, not the rows: "Latviešu" differs from "English", so this counts as a
    // change even though the fallback is English again.
    const LanguageSelection unknown = SelectLanguageText("Latviešu", "English");
    EXPECT_TRUE(unknown.changed);
    EXPECT_EQ(unknown.row->resourceId, 140);
    EXPECT_THAT(unknown.trace, ElementsAre("Select default text: English"));
}

}  // namespace
