#pragma once
// The three languages the widget tests look at: English, Hebrew (right to left) and Chinese.

namespace enduser {
struct UiShared;
}

namespace kalvotest {

enum class Look { English, Hebrew, Chinese };
inline constexpr Look kLooks[] = {Look::English, Look::Hebrew, Look::Chinese};

const char* LookName(Look look);
int LookLanguageId(Look look);  // 140, 145, 134
// Loads the look's texts and sets its character set, as choosing the language would.
void SetTexts(enduser::UiShared& shared, Look look);

}  // namespace kalvotest
