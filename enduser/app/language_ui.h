#pragma once
// The language and font side of the Qt layer: LANGTEXT files from the program's resources, the
// choice of language and font when the view is first shown, and the language list of page 2.
#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QFont;
class QLocale;

namespace enduser {

struct UiShared;
class FontProvider;

// Writes one line to the trace file (the view's Trace: the line end is added there).
using TraceFn = std::function<void(const std::string& text)>;

// The UI font of the given pixel height: weight 400, the current character set's face.
QFont UiFont(const UiShared& shared, int pixelHeight);

class LanguageUi {
public:
    LanguageUi(UiShared& shared, TraceFn trace);
    ~LanguageUi();
    LanguageUi(const LanguageUi&) = delete;
    LanguageUi& operator=(const LanguageUi&) = delete;

    // First show of the view: start-up trace lines, font support, default language and font.
    void Startup();
    // The same for a given locale and font families (Startup passes the system's).
    void Startup(const QLocale& locale, const FontProvider& fonts);
    // Loads LANGTEXT <id> from the resources under the strings lock; false keeps the current texts.
    bool LoadLanguageText(int resourceId);
    // Fills the list once, when page 2 starts, and selects the current language.
    void FillLanguageCombo(QComboBox* combo);
    // Applies the list's selection; false when nothing is selected.
    bool SelectLanguage(QComboBox* combo);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace enduser
