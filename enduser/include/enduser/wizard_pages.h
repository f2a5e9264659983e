#pragma once
// The wizard's pages as data: for each UI state the texts at their places, the painted buttons,
// the focus frame, the child controls shown, the blinking wait text and the percentage; and the
// painted buttons' geometry with its hit tests. The view only draws what these say.
#include <optional>
#include <string>
#include <vector>

#include "enduser/painted_button.h"

namespace enduser {

struct UiShared;

// left, top, right, bottom; right and bottom are outside the rectangle.
struct Rect {
    int left, top, right, bottom;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

enum class ButtonId { Single, Left, Right };

struct ButtonGeometry {
    // Hit area: both edges count.
    int hitLeft, hitTop, hitRight, hitBottom;
    Area outer, inner;   // the 3-D frames
    Rect fill;           // filled with the button colour
    int labelX, labelY;  // centre of the label's top edge
    Rect focus;          // one-pixel focus frame
};
const ButtonGeometry& Geometry(ButtonId id);
// A press or release acts inside the hit area, edges included.
bool InsideHitArea(ButtonId id, int x, int y);
// The button cursor shows only strictly inside.
bool StrictlyInside(ButtonId id, int x, int y);

// Strips repainted alone: the buttons' row, the blinking wait text, the percentage.
inline constexpr Rect kButtonStrip{248, 333, 429, 381};
inline constexpr Rect kWaitTextStrip{0, 395, 440, 425};
inline constexpr Rect kPercentStrip{360, 395, 440, 425};

// Child controls of the view.
inline constexpr Rect kProgressBarRect{15, 395, 390, 415};
inline constexpr Rect kLanguageListRect{60, 350, 220, 430};  // the list's height includes its drop-down
inline constexpr ColorRef kProgressBarColor = 0x9C2A77;
inline constexpr ColorRef kProgressBarBackground = 0xFFFFFF;

// What a page does with a child control.
enum class ControlShow { Hidden, Shown, Unchanged };

// One line of text: centred on x, its top at y.
struct PageText {
    int x = 0, y = 0;
    std::string text;
    // A left-to-right paragraph in any language: page 7's port line, whose order the page sets.
    bool leftToRight = false;
};

struct PageButton {
    ButtonId id;
    std::string label;
    bool pressed = false;
};

struct PageSpec {
    ControlShow languageList = ControlShow::Unchanged;
    ControlShow progressBar = ControlShow::Unchanged;
    std::vector<PageText> lines;           // black, on the skin
    std::vector<PageButton> buttons;       // white labels
    std::optional<ButtonId> focusFrame;
    // Drawn opaque on the panel colour: the blinking "Please wait..." of pages 6 and 7 while
    // waitTextShown is set, and the percentage of page 10 ("%d%%" of progress).
    std::optional<PageText> waitText;
    std::optional<PageText> percentage;
    int progressBarPosition = 0;           // page 10: the truncated progress
};

// The wizard's own flags that a page depends on.
struct WizardFlags {
    bool leftPressed = false;   // the single or left button is held down
    bool rightPressed = false;
    bool focusFlag = false;     // pages 3 and 8: true = left button; page 2: true = language list
};

// The page of the current state. Reads UiShared under its strings lock and writes the formatted
// version lines of pages 8 and 9 into lineBuffer, as painting does.
PageSpec BuildPage(UiShared& shared, const WizardFlags& flags);

// The progress as the percentage text and the bar show it: truncated, within 0..100 (a value the
// engine reports out of range, or not a number, never leaves the bar's range).
int ProgressPercent(float progress);

// Status bar panes 1 and 2 (" New: %s %s", " Phone: %s %s"); nothing while statusInfoShown is 0.
struct StatusTexts {
    std::string newPane;
    std::string phonePane;
};
std::optional<StatusTexts> StatusPaneTexts(const UiShared& shared);

}  // namespace enduser
