// A stand-in for the languages' Qt side, for the tests and the stand-in demo only: the font from
// the record's face, and three languages whose texts are set by hand.
#include <QComboBox>
#include <QFont>
#include <mutex>

#include "enduser/ui_shared.h"
#include "kalvo_test_texts.h"
#include "language_ui.h"

namespace enduser {

QFont UiFont(const UiShared& shared, int pixelHeight) {
    QFont font;
    {
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        if (!shared.fontFace.empty()) font.setFamily(QString::fromStdString(shared.fontFace));
    }
    // A Windows font height counts the whole cell; Qt's pixel size is the em, about 0.9 of it.
    font.setPixelSize(pixelHeight * 9 / 10);
    font.setWeight(QFont::Normal);
    return font;
}

struct LanguageUi::State {
    UiShared& shared;
    TraceFn trace;
};

LanguageUi::LanguageUi(UiShared& shared, TraceFn trace) : state_(new State{shared, std::move(trace)}) {}
LanguageUi::~LanguageUi() = default;

void LanguageUi::Startup() {
    if (state_->trace) state_->trace("Default text: English");
    LoadLanguageText(140);
}

bool LanguageUi::LoadLanguageText(int resourceId) {
    kalvotest::Look look;
    if (!kalvotest::LookForLanguage(resourceId, look)) return false;
    kalvotest::SetTexts(state_->shared, look);
    return true;
}

void LanguageUi::FillLanguageCombo(QComboBox* combo) {
    combo->clear();
    combo->addItem("English");
    combo->setCurrentIndex(0);
}

bool LanguageUi::SelectLanguage(QComboBox* combo) { return combo->currentIndex() >= 0; }

}  // namespace enduser
