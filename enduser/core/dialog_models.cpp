/*
 * Turns mouse and key input on the license and close dialogs into choices and a DialogEnd result,
 * without drawing anything. A press arms a button and the release acts on it, while the license
 * answer reaches the shared atomic only through Continue.
 */
#include "enduser/dialog_models.h"

namespace enduser {

const LicenseLayout& LicenseLayoutFor(bool rightToLeft) {
    // Both layouts are static, so the returned reference stays valid for as long as a model holds
    // it.
    static constexpr LicenseLayout kLeftToRight{
        {10, 313}, {210, 313}, {30, 312}, {230, 312}, {5, 311, 105, 331}, {205, 311, 305, 331}, 12, false};
    static constexpr LicenseLayout kRightToLeft{
        {405, 313}, {210, 313}, {400, 312}, {205, 312}, {325, 311, 425, 331}, {130, 311, 230, 331}, 418, true};
    return rightToLeft ? kRightToLeft : kLeftToRight;
}

LicenseDialogModel::LicenseDialogModel(std::atomic<int>& licenseAgreed, bool rightToLeft)
    : licenseAgreed_(licenseAgreed), layout_(LicenseLayoutFor(rightToLeft)) {}

void LicenseDialogModel::ChooseAgree() { choice_ = Choice::Agree; }

void LicenseDialogModel::ChooseDisagree() { choice_ = Choice::Disagree; }

// Agree and Disagree take effect on the press already; Continue is armed only once a choice
// exists.
void LicenseDialogModel::MouseDown(int x, int y) {
    if (layout_.agreeHit.Contains(x, y)) {
        agreePressed_ = true;
        ChooseAgree();
    } else if (layout_.disagreeHit.Contains(x, y)) {
        disagreePressed_ = true;
        ChooseDisagree();
    } else if (license::kContinueHit.Contains(x, y) && choiceMade()) {
        continuePressed_ = true;
    }
}

DialogEnd LicenseDialogModel::MouseUp(int x, int y) {
    DialogEnd end = DialogEnd::None;
    // Press and release must hit the same area: pressing Agree and releasing over Disagree leaves
    // Agree chosen.
    if (layout_.agreeHit.Contains(x, y) && agreePressed_) {
        ChooseAgree();
    } else if (layout_.disagreeHit.Contains(x, y) && disagreePressed_) {
        ChooseDisagree();
    } else if (license::kContinueHit.Contains(x, y) && choiceMade() && continuePressed_) {
        end = Continue();
    }
    // Cleared wherever the release falls, so a press dragged away cannot fire on a later release.
    agreePressed_ = disagreePressed_ = continuePressed_ = false;
    return end;
}

void LicenseDialogModel::Tab() {
    if (disagreeChecked()) ChooseAgree();
    else ChooseDisagree();
}

// Without a choice this still ends with Ok, but licenseAgreed_ keeps its earlier value.
DialogEnd LicenseDialogModel::Enter() {
    if (choiceMade()) return Continue();
    return DialogEnd::Ok;
}

DialogEnd LicenseDialogModel::Continue() {
    licenseAgreed_.store(agreeChecked() ? 1 : 0);
    return DialogEnd::Ok;
}

void CloseDialogModel::MouseDown(int x, int y) {
    if (closedlg::kButtonHit.Contains(x, y)) pressed_ = true;
}

DialogEnd CloseDialogModel::MouseUp(int x, int y) {
    pressed_ = false;
    return closedlg::kButtonHit.Contains(x, y) ? DialogEnd::Ok : DialogEnd::None;
}

}  // namespace enduser
