#pragma once
// The agreement and close dialogs without widgets: their geometry in client pixels, their flags and
// what a press, a release or a key does. The Qt dialogs only paint this and forward input.
#include <atomic>

#include "enduser/painted_button.h"

namespace enduser {

struct Spot {
    int x, y;
};

// left, top, right, bottom; a hit test includes all four edges.
struct Box {
    int left, top, right, bottom;
    bool Contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

enum class DialogEnd { None, Ok, Cancel };

// The agreement dialog "License".
namespace license {
inline constexpr int kWidth = 438;
inline constexpr int kHeight = 400;
inline constexpr int kTitleLine = 3;
inline constexpr int kAgreeLine = 4;
inline constexpr int kDisagreeLine = 5;
inline constexpr int kContinueLine = 12;
inline constexpr int kFirstTextLine = 88;
inline constexpr int kLastTextLine = 101;
inline constexpr int kRadioSize = 15;
inline constexpr Spot kTitle{215, 10};
inline constexpr Area kTextBox{11, 37, 408, 263};
inline constexpr Spot kContinueLabel{210, 343};
inline constexpr Area kContinueOuter{173, 340, 75, 23};
inline constexpr Area kContinueInner{174, 341, 73, 21};
inline constexpr Box kContinueHit{173, 340, 248, 363};
inline constexpr Box kContinueRepaint{170, 330, 250, 365};
inline constexpr Area kSunkenOuter{9, 35, 412, 267};
inline constexpr Area kSunkenInner{10, 36, 410, 265};
inline constexpr int TextLineY(int line) { return 37 + 18 * (line - kFirstTextLine); }
}  // namespace license

// What moves with the writing direction (character sets 177 and 178 read right to left).
struct LicenseLayout {
    Spot agreeRadio;
    Spot disagreeRadio;
    Spot agreeLabel;     // the label's left edge, or its right edge when rightAligned
    Spot disagreeLabel;
    Box agreeHit;
    Box disagreeHit;
    int textX;           // agreement lines: left edge, or right edge when rightAligned
    bool rightAligned;
};
const LicenseLayout& LicenseLayoutFor(bool rightToLeft);

class LicenseDialogModel {
public:
    // licenseAgreed is set only when the dialog ends through its continue action.
    LicenseDialogModel(std::atomic<int>& licenseAgreed, bool rightToLeft);

    const LicenseLayout& layout() const { return layout_; }
    void ChooseAgree();
    void ChooseDisagree();
    void MouseDown(int x, int y);
    DialogEnd MouseUp(int x, int y);
    void Tab();
    DialogEnd Enter();
    DialogEnd Escape() { return DialogEnd::Cancel; }

    bool agreeChecked() const { return choice_ == Choice::Agree; }
    bool disagreeChecked() const { return choice_ == Choice::Disagree; }
    bool choiceMade() const { return choice_ != Choice::None; }
    bool continuePressed() const { return continuePressed_; }

private:
    // The two radio buttons: at most one is checked, and none only until the first choice.
    enum class Choice { None, Agree, Disagree };

    DialogEnd Continue();

    std::atomic<int>& licenseAgreed_;
    const LicenseLayout& layout_;
    bool disagreePressed_ = false;
    bool agreePressed_ = false;
    bool continuePressed_ = false;
    Choice choice_ = Choice::None;
};

// The close dialog "Close": it only informs; its one button ends it.
namespace closedlg {
inline constexpr int kWidth = 360;
inline constexpr int kHeight = 150;
inline constexpr int kFirstLine = 6;  // lines 6, 7 and 8
inline constexpr Spot kLines[3] = {{180, 10}, {180, 30}, {180, 50}};
inline constexpr int kButtonLine = 14;
inline constexpr Spot kButtonLabel{180, 93};
inline constexpr Area kButtonOuter{143, 90, 75, 23};
inline constexpr Area kButtonInner{144, 91, 73, 21};
inline constexpr Box kButtonHit{143, 90, 218, 113};
inline constexpr Box kButtonRepaint{140, 85, 220, 115};
}  // namespace closedlg

class CloseDialogModel {
public:
    void MouseDown(int x, int y);
    // A release on the button ends the dialog, wherever the press was.
    DialogEnd MouseUp(int x, int y);
    bool pressed() const { return pressed_; }

private:
    bool pressed_ = false;
};

}  // namespace enduser
