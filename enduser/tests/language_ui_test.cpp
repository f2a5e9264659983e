// The Qt side: loading texts, start-up with a given locale and fonts, the language list and its
// selection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLocale>

#include <mutex>
#include <string>
#include <vector>

#include "enduser/language.h"
#include "fake_fonts.h"
#include "enduser/ui_shared.h"
#include "langtext_resource.h"
#include "language_ui.h"

namespace {

using namespace enduser;
using ::testing::Contains;
using ::testing::ElementsAreArray;

using enduser_test::FakeFonts;

// Pairs of a code page and the faces that can show it. Only Western (1252), Central European
// (1250), Turkish (1254) and Greek (1253) have one, which is why the expected list further down
// has no language in, say, Cyrillic script. Built at the first call and shared by the tests.
const FakeFonts& LatinAndGreek() {
    static const FakeFonts fonts(
        {{1252, {"Liberation Sans"}}, {1250, {"Liberation Sans"}}, {1254, {"Liberation Sans"}}, {1253, {"Liberation Sans"}}});
    return fonts;
}

// The tests call this only while they do not hold stringsLock themselves, hence the short lock
// blocks around direct field access.
std::string Line(const UiShared& shared, int line) { return shared.Line(line); }

// Takes the expected text from the resource and not through LanguageUi, so the tests need no
// copies of the translations.
std::string ResourceLine(int id, int line) { return enduser_test::LangTextOf(id).Get(line); }

// The order of the members matters: ui keeps using shared and writes to trace through its
// callback, so both must be built before it and destroyed after it. The callback holds this, so a
// Fixture must stay where it was built.
struct Fixture {
    UiShared shared;
    std::vector<std::string> trace;
    LanguageUi ui{shared, [this](const std::string& line) { trace.push_back(line); }};
    QComboBox combo;
};

std::vector<std::string> Items(const QComboBox& combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo.count(); ++i) items.push_back(combo.itemText(i).toStdString());
    return items;
}

TEST(LanguageUiLoad, EveryResourceLoadsAndUnknownIdsKeepTheTexts) {
    Fixture f;
    // All ids load into the same shared texts, so each comparison also shows that a load replaces
    // the language before it.
    for (int id = kFirstLanguageId; id <= kLastLanguageId; ++id) {
        EXPECT_TRUE(f.ui.LoadLanguageText(id)) << id;
        EXPECT_EQ(Line(f.shared, 2), ResourceLine(id, 2)) << id;
    }
    ASSERT_TRUE(f.ui.LoadLanguageText(kEnglishId));
    for (int id : {0, 129, 160, -140}) {
        EXPECT_FALSE(f.ui.LoadLanguageText(id)) << id;
        EXPECT_EQ(Line(f.shared, 2), "Select your language ...");
    }
}

TEST(LanguageUiStartup, GreekUserGetsGreekTextsTraceAndList) {
    // The default locale is deliberately not the one given to Startup: Greek texts can then come
    // only from the argument.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Fixture f;
    f.ui.Startup(QLocale(QLocale::Greek, QLocale::Greece), LatinAndGreek());
    {
        std::lock_guard<std::mutex> lock(f.shared.stringsLock);
        EXPECT_EQ(f.shared.charset, 161);
        EXPECT_EQ(f.shared.codePage, 1253);
        EXPECT_EQ(f.shared.languageName, "Ελληνικά");
        EXPECT_EQ(f.shared.fontFace, "Liberation Sans");
    }
    EXPECT_EQ(Line(f.shared, 4), ResourceLine(144, 4));
    // The checks below use entries 1 and 2 and the last five. With at least eight entries the last
    // five begin at index 3 or later, so the two groups cannot overlap.
    ASSERT_GE(f.trace.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(f.trace.end() - 5, f.trace.end()),
                ElementsAreArray({"Codepage: 1253", "Locale ID: 408h", "Native Language Name: Ελληνικά",
                                  "Language text: Greek", "Selected Font: Liberation Sans"}));
    // Only the start of these two entries is compared, as the rest depends on the machine.
    EXPECT_EQ(f.trace[1].rfind("OS Version: \t", 0), 0u);
    EXPECT_EQ(f.trace[2].rfind("OS: ", 0), 0u);

    // Greek is the one entry under its own native name here; the languages of other code pages
    // appear under English names, and the Greek letters sort after the Latin ones.
    f.ui.FillLanguageCombo(&f.combo);
    EXPECT_THAT(Items(f.combo),
                ElementsAreArray({"Brazilian", "Catalan", "Croatian", "Czech", "Danish", "Dutch", "English",
                                  "Finnish", "French", "German", "Hungarian", "Indonesian", "Italian", "Malay",
                                  "Norwegian", "Polish", "Portuguese", "Slovak", "Slovenian", "Spanish", "Swedish",
                                  "Turkish", "Ελληνικά"}));
    EXPECT_EQ(f.combo.currentText().toStdString(), "Ελληνικά");
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::system());
}

TEST(LanguageUiList, SortsAsTheUserLocaleDoesAndFindsTheNameCaseInsensitively) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        const char* name;
        std::string languageName;  // set before the list is filled
        // The entry expected for a languageName that may be just the start of a name, in any case.
        // "Slo" fits both Slovenčina and Slovenščina and takes the first in list order; "slovenšč"
        // fits the second alone.
        const char* selected;      // "" for none
    };
    const Case cases[] = {
        {"exact", "Čeština", "Čeština"},
        {"prefix, other case", "slovenšč", "Slovenščina"},
        {"first of several", "Slo", "Slovenčina"},
        {"none", "latviešu", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.ui.Startup(QLocale(QLocale::Czech, QLocale::CzechRepublic), LatinAndGreek());
        {
            std::lock_guard<std::mutex> lock(f.shared.stringsLock);
            // Must come after Startup, which sets languageName itself, and before the list is
            // filled, which reads it to choose the entry.
            f.shared.languageName = c.languageName;
        }
        f.ui.FillLanguageCombo(&f.combo);
        const std::vector<std::string> items = Items(f.combo);
        // Č goes with C, not after Z as its code would put it.
        EXPECT_THAT(std::vector<std::string>(items.begin(), items.begin() + 4),
                    ElementsAreArray({"Brazilian", "Catalan", "Čeština", "Danish"}));
        EXPECT_EQ(f.combo.currentText().toStdString(), c.selected);
        // An empty current text alone could also mean an entry without a name; the negative index
        // proves that nothing is selected.
        EXPECT_EQ(f.combo.currentIndex() < 0, std::string(c.selected).empty());
    }
    QLocale::setDefault(QLocale::system());
}

// English users whose system names no language (the C locale, or a language Qt has no native name
// for) keep English when they press the start button: the list never selects some other entry.
TEST(LanguageUiSelect, UnnamedLocalesKeepEnglish) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        QLocale locale;
        const char* selected;  // "" for none
    };
    const Case cases[] = {{QLocale::c(), "English"}, {QLocale(QStringLiteral("aa_ET")), ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        Fixture f;
        f.ui.Startup(c.locale, LatinAndGreek());
        f.ui.FillLanguageCombo(&f.combo);
        EXPECT_EQ(f.combo.currentText().toStdString(), c.selected);
        const std::size_t traced = f.trace.size();
        // English is already loaded, so selecting it succeeds without a reload; with no entry
        // selected the call returns false. Neither path may add a trace line or change the texts.
        EXPECT_EQ(f.ui.SelectLanguage(&f.combo), std::string(c.selected) == "English");
        EXPECT_EQ(f.trace.size(), traced);
        EXPECT_EQ(Line(f.shared, 2), "Select your language ...");
    }
    QLocale::setDefault(QLocale::system());
}

TEST(LanguageUiSelect, NoSelectionSameTextAndBrazilian) {
    Fixture f;
    f.ui.Startup(QLocale(QLocale::Greek, QLocale::Greece), LatinAndGreek());
    f.ui.FillLanguageCombo(&f.combo);

    f.combo.setCurrentIndex(-1);
    EXPECT_FALSE(f.ui.SelectLanguage(&f.combo));

    // The current language again: nothing is reloaded, so a line set by hand stays.
    f.combo.setCurrentIndex(f.combo.findText(QStringLiteral("Ελληνικά")));
    {
        std::lock_guard<std::mutex> lock(f.shared.stringsLock);
        // A reload would overwrite this line, so its survival proves that none took place.
        f.shared.langText.Set(2, "marker");
    }
    const std::size_t traced = f.trace.size();
    EXPECT_TRUE(f.ui.SelectLanguage(&f.combo));
    EXPECT_EQ(Line(f.shared, 2), "marker");
    EXPECT_EQ(f.trace.size(), traced);

    f.combo.setCurrentIndex(f.combo.findText(QStringLiteral("Brazilian")));
    EXPECT_TRUE(f.ui.SelectLanguage(&f.combo));
    {
        std::lock_guard<std::mutex> lock(f.shared.stringsLock);
        EXPECT_EQ(f.shared.codePage, 1252);
        EXPECT_EQ(f.shared.charset, 0);
        EXPECT_EQ(f.shared.languageName, "Brazilian");
        // Changing the language changes code page and charset, but not the face.
        EXPECT_EQ(f.shared.fontFace, "Liberation Sans");  // keeps its start-up value
    }
    EXPECT_EQ(Line(f.shared, 2), ResourceLine(131, 2));
    // traced was taken before Greek was selected again, which added nothing, so this range holds
    // just what the change to Brazilian wrote: exactly two lines, in this order.
    EXPECT_THAT(std::vector<std::string>(f.trace.begin() + static_cast<long>(traced), f.trace.end()),
                ElementsAreArray({"Select language text: Brazilian", "Selected Font: Liberation Sans"}));

    // A text no row has: English, code page 1252.
    f.combo.addItem(QStringLiteral("Klingon"));
    f.combo.setCurrentIndex(f.combo.findText(QStringLiteral("Klingon")));
    EXPECT_TRUE(f.ui.SelectLanguage(&f.combo));
    EXPECT_EQ(Line(f.shared, 2), "Select your language ...");
    EXPECT_THAT(f.trace, Contains("Select default text: English"));
}

}  // namespace
