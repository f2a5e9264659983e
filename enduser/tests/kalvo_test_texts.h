#pragma once
// Texts set by hand for the widget tests and the stand-in's languages: English, Hebrew (right to
// left) and Chinese, only the lines the dialogs show.
#include <string>

namespace enduser {
struct UiShared;
}

namespace kalvotest {

enum class Look { English, Hebrew, Chinese };
inline constexpr Look kLooks[] = {Look::English, Look::Hebrew, Look::Chinese};

const char* LookName(Look look);
int LookLanguageId(Look look);  // 140, 145, 134
// Fills the lines, the character set and the face of the look.
void SetTexts(enduser::UiShared& shared, Look look);
// The look of a language id; false for the others.
bool LookForLanguage(int languageId, Look& look);

}  // namespace kalvotest
