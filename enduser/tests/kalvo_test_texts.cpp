/*
 * Puts a UiShared into the condition a chosen language leaves it in, so widget tests can open
 * dialogs without going through the language page. One table ties each look to its name and
 * language id, and both the lookups and SetTexts read from it.
 */
#include "kalvo_test_texts.h"

#include <mutex>

#include "enduser/language.h"
#include "enduser/ui_shared.h"
#include "language_ui.h"

namespace kalvotest {

namespace {

struct LookData {
    Look look;
    const char* name;
    int languageId;
};

const LookData kData[] = {
    {Look::English, "english", 140},
    {Look::Hebrew, "hebrew", 145},
    {Look::Chinese, "chinese", 134},
};

const LookData& Data(Look look) {
    for (const LookData& data : kData) {
        if (data.look == look) return data;
    }
    // A look without a row falls back to English.
    return kData[0];
}

}  // namespace

const char* LookName(Look look) { return Data(look).name; }
int LookLanguageId(Look look) { return Data(look).languageId; }

void SetTexts(enduser::UiShared& shared, Look look) {
    const LookData& data = Data(look);
    // The program's own texts, with the language's character set as a selection would set it.
    enduser::LanguageUi language(shared, {});
    language.LoadLanguageText(data.languageId);
    // The row is read without a null check, so each id in the table must be one FindLanguage
    // knows.
    const enduser::LanguageRow* row = enduser::FindLanguage(data.languageId);
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    shared.charset = row->charset;
    shared.codePage = row->codePage;
    shared.languageName = row->nativeName;
}

}  // namespace kalvotest
