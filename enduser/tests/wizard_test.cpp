// The wizard without widgets: the page of every state, the buttons' geometry, and what the timer,
// the mouse, Enter, Tab and the engine threads' end do.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "enduser/wizard.h"
#include "enduser/wizard_pages.h"
#include "testsupport/test_env.h"

namespace {

using enduser::ButtonId;
using enduser::ControlShow;
using enduser::PageSpec;
using enduser::UiShared;

// Turns the enum value into the word used in the expected page texts. There is no default label,
// so a compiler can warn when a new value is not handled; a value outside the enum gives "?".
const char* Name(ButtonId id) {
    switch (id) {
        case ButtonId::Single: return "Single";
        case ButtonId::Left: return "Left";
        case ButtonId::Right: return "Right";
    }
    return "?";
}

const char* Name(ControlShow show) {
    switch (show) {
        case ControlShow::Hidden: return "hidden";
        case ControlShow::Shown: return "shown";
        case ControlShow::Unchanged: return "unchanged";
    }
    return "?";
}

// One line per page: controls, then "x,y text" for each line, buttons, focus, wait text, percentage.
std::string Describe(const PageSpec& page) {
    std::string out = std::string("list=") + Name(page.languageList) + " bar=" + Name(page.progressBar);
    // The suffix appears only when the flag is set, so an expected line without "(ltr)" also
    // states that the flag is off.
    const auto at = [](const enduser::PageText& t) {
        return std::to_string(t.x) + "," + std::to_string(t.y) + " " + t.text + (t.leftToRight ? " (ltr)" : "");
    };
    for (const auto& line : page.lines) out += "; " + at(line);
    for (const auto& button : page.buttons) {
        out += std::string("; [") + Name(button.id) + " " + button.label + (button.pressed ? " down]" : "]");
    }
    // Focus frame, wait text and percentage are optional. An absent one adds nothing, so comparing
    // the whole string also proves that a page does not show it. The bar position is given only
    // together with the percentage.
    if (page.focusFrame) out += std::string("; focus=") + Name(*page.focusFrame);
    if (page.waitText) out += "; wait " + at(*page.waitText);
    if (page.percentage) out += "; pct " + at(*page.percentage) + " bar " + std::to_string(page.progressBarPosition);
    return out;
}

// Sets language text n to "Ln", so an expected page names the text numbers it uses and does not
// depend on a real language. 148 is the highest number the pages below show.
void FillMarkers(UiShared& shared) {
    for (int n = 1; n <= 148; ++n) {
        std::string marker = "L";  // appended, not "L" + ...: GCC 12's -O3 warns wrongly on that
        marker += std::to_string(n);
        shared.langText.Set(n, marker);
    }
}

TEST(WizardPages, PageOfEveryState) {
    struct Case {
        int state;
        std::function<void(UiShared&, enduser::WizardFlags&)> setUp;
        const char* page;
    };
    const auto none = [](UiShared&, enduser::WizardFlags&) {};
    // Fills all four message lines, so the expected text shows how many of them a page takes: two
    // on page 1, four on page 30, none on page 6.
    const auto messages = [](UiShared& s, enduser::WizardFlags&) { s.msgLine = {"E0", "E1", "E2", "E3"}; };
    // Messages take the place of a page's own lines, but its buttons stay. On page 3, L140 to L142
    // and L108 give way to E0 and E1 while Left and Right remain. One filled line is enough: with
    // E0 alone the second line is still placed, empty. On page 7 the charset decides the order:
    // normally "L30 COM7 ", but with 177 or 178 the port comes first, as in " COM12 L30", and both
    // forms are marked left to right.
    const Case cases[] = {
        {0, none, "list=hidden bar=hidden; 220,320 L19; 220,340 L20; 220,360 L21"},
        {1, messages, "list=hidden bar=hidden; 220,300 E0; 220,320 E1"},
        {2, none, "list=shown bar=hidden; 145,320 L2; [Single L11]; focus=Single"},
        {2, [](UiShared& s, enduser::WizardFlags& f) { s.msgLine[0] = "E0"; f.focusFlag = true; f.leftPressed = true; },
         "list=shown bar=hidden; 220,290 E0; 220,310 ; [Single L11 down]"},
        {3, none,
         "list=hidden bar=hidden; 220,280 L140; 220,298 L141; 220,316 L142; 220,395 L108; [Left L12]; "
         "[Right L13]; focus=Right"},
        {3, [](UiShared& s, enduser::WizardFlags& f) { s.fullEraseWarning = 1; f.focusFlag = true; f.rightPressed = true; },
         "list=hidden bar=hidden; 220,280 L143; 220,298 L144; 220,316 L145; 125,334 L146; 125,352 L147; "
         "125,370 L148; 220,395 L108; [Left L12]; [Right L13 down]; focus=Left"},
        {3, messages, "list=hidden bar=hidden; 220,290 E0; 220,310 E1; [Left L12]; [Right L13]; focus=Right"},
        {5, none,
         "list=hidden bar=hidden; 145,300 L22; 145,320 L23; 145,340 L24; 145,360 L25; [Single L12]"},
        {5, messages, "list=hidden bar=hidden; 220,290 E0; 220,310 E1; [Single L12]"},
        // Page 6 has no message lines, and blinks.
        {6, messages, "list=hidden bar=hidden; 220,320 L27"},
        {6, [](UiShared& s, enduser::WizardFlags&) { s.waitTextShown = 1; },
         "list=hidden bar=hidden; 220,320 L27; wait 220,400 L17"},
        {7, [](UiShared& s, enduser::WizardFlags&) { s.comPort = 7; },
         "list=hidden bar=hidden; 220,320 L30 COM7  (ltr); 220,340 L31; 220,360 L32"},
        {7, [](UiShared& s, enduser::WizardFlags&) { s.comPort = 12; s.charset = 177; s.waitTextShown = 1; },
         "list=hidden bar=hidden; 220,320  COM12 L30 (ltr); 220,340 L31; 220,360 L32; wait 220,400 L17"},
        {7, [](UiShared& s, enduser::WizardFlags&) { s.comPort = 3; s.charset = 178; },
         "list=hidden bar=hidden; 220,320  COM3 L30 (ltr); 220,340 L31; 220,360 L32"},
        {7, [](UiShared& s, enduser::WizardFlags&) { s.msgLine[0] = "E0"; s.waitTextShown = 1; },
         "list=hidden bar=hidden; 220,300 E0; 220,320 ; wait 220,400 L17"},
        // Page 8 has no message lines either.
        {8, [](UiShared& s, enduser::WizardFlags&) { s.phoneVersion = "V1"; s.msgLine[0] = "E0"; },
         "list=hidden bar=hidden; 220,290 L106 V1 L107; 220,310 L108; [Left L15]; [Right L16]; focus=Right"},
        {9, [](UiShared& s, enduser::WizardFlags&) { s.phoneVersion = "V1"; s.packageVersion = "V2"; },
         "list=hidden bar=hidden; 220,320 L103 V1; 220,340 L104 V2 L105; 220,360 L31"},
        {9, messages, "list=hidden bar=hidden; 220,300 E0; 220,320 E1"},
        {10, [](UiShared& s, enduser::WizardFlags&) { s.progress = 42.9f; },
         "list=hidden bar=shown; 220,320 L36; 220,340 L37; 220,360 L38; pct 407,395 42% bar 42"},
        {10, [](UiShared& s, enduser::WizardFlags&) { s.msgLine[0] = "E0"; s.progress = 250.0f; },
         "list=hidden bar=shown; 220,300 E0; 220,320 ; pct 407,395 100% bar 100"},
        {30, none, "list=hidden bar=hidden; 145,320 L42; 145,340 L43; 145,360 L44; [Single L12]"},
        {30, messages, "list=hidden bar=hidden; 220,290 E0; 220,310 E1; 220,385 E2; 220,405 E3; [Single L12]"},
        // The phone has newer software and its lines are not written yet: never the success text.
        {30, [](UiShared& s, enduser::WizardFlags&) { s.phoneHasNewer = 1; }, "list=hidden bar=hidden; [Single L12]"},
        {30, [](UiShared& s, enduser::WizardFlags&) { s.phoneHasNewer = 1; s.msgLine = {"E0", "E1", "E2", ""}; },
         "list=hidden bar=hidden; 220,290 E0; 220,310 E1; 220,385 E2; 220,405 ; [Single L12]"},
        {4, messages, "list=unchanged bar=unchanged"},
        {11, none, "list=unchanged bar=unchanged"},
        {-1, none, "list=unchanged bar=unchanged"},
    };
    for (const Case& c : cases) {
        // Fresh state and flags for each case, so a setUp names only what differs from the
        // defaults.
        UiShared shared;
        FillMarkers(shared);
        enduser::WizardFlags flags;
        shared.state = c.state;
        c.setUp(shared, flags);
        SCOPED_TRACE(c.page);
        EXPECT_EQ(Describe(enduser::BuildPage(shared, flags)), c.page);
    }
}

TEST(WizardPages, VersionLinesAreKeptInTheLineBuffer) {
    UiShared shared;
    FillMarkers(shared);
    shared.phoneVersion = "P1";
    shared.packageVersion = "K2";
    shared.state = 8;
    // The returned page is dropped: this test is about what BuildPage leaves in shared. Page 8
    // writes one joined line to the buffer; page 9 then overwrites that entry and fills the
    // second.
    enduser::BuildPage(shared, {});
    EXPECT_EQ(shared.lineBuffer[0], "L106 P1 L107");
    shared.state = 9;
    enduser::BuildPage(shared, {});
    EXPECT_EQ(shared.lineBuffer[0], "L103 P1");
    EXPECT_EQ(shared.lineBuffer[1], "L104 K2 L105");
}

TEST(WizardPages, ProgressStaysInsideTheBarsRange) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float progress; int percent; };
    // The value is cut, not rounded, so 99.99 still shows 99 and 100 appears only once it is
    // reached. The limits have to be applied before the conversion to int, since converting 1e30
    // or an infinity is undefined in C++. NaN compares false with everything, so it needs a path
    // of its own to 0.
    const Case cases[] = {
        {0.0f, 0},    {0.99f, 0},   {42.9f, 42}, {99.99f, 99}, {100.0f, 100},    {100.5f, 100},
        {-5.0f, 0},   {1e30f, 100}, {-1e30f, 0}, {inf, 100},   {-inf, 0},        {std::nanf(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(enduser::ProgressPercent(c.progress), c.percent) << c.progress;
}

TEST(WizardPages, StatusPanes) {
    UiShared shared;
    shared.phoneVersion = "1.0";
    shared.packageVersion = "2.0";
    shared.phoneModel = "R40";
    shared.packageModel = "R40C";
    // With all four texts set there is still no pane text; statusInfoShown alone decides.
    EXPECT_FALSE(enduser::StatusPaneTexts(shared));
    shared.statusInfoShown = 1;
    const auto panes = enduser::StatusPaneTexts(shared);
    // Stops the test here if there is no value, because the next lines dereference it.
    ASSERT_TRUE(panes);
    EXPECT_EQ(panes->newPane, " New: R40C 2.0");
    EXPECT_EQ(panes->phonePane, " Phone: R40 1.0");
}

TEST(WizardButtons, HitAreaEdgesAndCursorArea) {
    // The hit area includes its edges, the strict area leaves them out. For Single, hits run from
    // x 300 to 380 and y 336 to 378, while strict positions run from 301 to 379 and 337 to 377. So
    // (300, 350) is a hit but not strictly inside, and (299, 350) is neither.
    struct Case { ButtonId id; int x, y; bool hit, strict; };
    const Case cases[] = {
        {ButtonId::Single, 300, 350, true, false}, {ButtonId::Single, 380, 350, true, false},
        {ButtonId::Single, 301, 337, true, true},  {ButtonId::Single, 379, 377, true, true},
        {ButtonId::Single, 340, 336, true, false}, {ButtonId::Single, 340, 378, true, false},
        {ButtonId::Single, 299, 350, false, false}, {ButtonId::Single, 381, 350, false, false},
        {ButtonId::Single, 340, 335, false, false}, {ButtonId::Single, 340, 379, false, false},
        {ButtonId::Left, 251, 336, true, false},   {ButtonId::Left, 331, 378, true, false},
        {ButtonId::Left, 252, 337, true, true},    {ButtonId::Left, 250, 350, false, false},
        {ButtonId::Left, 332, 350, false, false},  {ButtonId::Right, 346, 350, true, false},
        {ButtonId::Right, 426, 350, true, false},  {ButtonId::Right, 400, 350, true, true},
        {ButtonId::Right, 345, 350, false, false}, {ButtonId::Right, 427, 350, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.id)) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(enduser::InsideHitArea(c.id, c.x, c.y), c.hit);
        EXPECT_EQ(enduser::StrictlyInside(c.id, c.x, c.y), c.strict);
    }
}

TEST(WizardButtons, FramesFillLabelAndFocusNestAroundTheHitArea) {
    for (ButtonId id : {ButtonId::Single, ButtonId::Left, ButtonId::Right}) {
        SCOPED_TRACE(Name(id));
        // Worked for Single: the outer frame starts at (300, 336) and is 80 x 42, the inner one
        // starts at (301, 337) and is 78 x 40. The fill then runs from (302, 338) to (378, 376),
        // the focus frame from (299, 335) to (381, 379), and the label is centred at x 340.
        const enduser::ButtonGeometry& g = enduser::Geometry(id);
        EXPECT_EQ(g.outer.x, g.hitLeft);
        EXPECT_EQ(g.outer.y, g.hitTop);
        EXPECT_EQ(g.outer.x + g.outer.width, g.hitRight);
        EXPECT_EQ(g.outer.y + g.outer.height, g.hitBottom);
        EXPECT_EQ(g.hitRight - g.hitLeft, 80);
        EXPECT_EQ(g.hitTop, 336);
        EXPECT_EQ(g.hitBottom, 378);
        // The inner frame one pixel inside the outer, the fill one pixel inside the inner.
        EXPECT_EQ(g.inner.x, g.outer.x + 1);
        EXPECT_EQ(g.inner.y, g.outer.y + 1);
        EXPECT_EQ(g.inner.width, g.outer.width - 2);
        EXPECT_EQ(g.inner.height, g.outer.height - 2);
        EXPECT_EQ(g.fill.left, g.inner.x + 1);
        EXPECT_EQ(g.fill.top, g.inner.y + 1);
        EXPECT_EQ(g.fill.right, g.inner.x + g.inner.width - 1);
        EXPECT_EQ(g.fill.bottom, g.inner.y + g.inner.height - 1);
        // The focus frame one pixel around the outer frame; the label centred at y 349.
        EXPECT_EQ(g.focus.left, g.outer.x - 1);
        EXPECT_EQ(g.focus.top, g.outer.y - 1);
        EXPECT_EQ(g.focus.right, g.outer.x + g.outer.width + 1);
        EXPECT_EQ(g.focus.bottom, g.outer.y + g.outer.height + 1);
        EXPECT_EQ(g.labelX, g.outer.x + g.outer.width / 2);
        EXPECT_EQ(g.labelY, 349);
        // Everything painted lies inside the repainted strip.
        EXPECT_GE(g.focus.left, enduser::kButtonStrip.left);
        EXPECT_GE(g.focus.top, enduser::kButtonStrip.top);
        EXPECT_LE(g.focus.right, enduser::kButtonStrip.right);
        EXPECT_LE(g.focus.bottom, enduser::kButtonStrip.bottom);
    }
    // The relations above would also hold if a whole button were moved, so the left edges are
    // pinned here. Left covers 251 to 331 and Right 346 to 426; Single, 300 to 380, overlaps both,
    // which is why the page must decide which buttons are tested.
    EXPECT_EQ(enduser::Geometry(ButtonId::Single).hitLeft, 300);
    EXPECT_EQ(enduser::Geometry(ButtonId::Left).hitLeft, 251);
    EXPECT_EQ(enduser::Geometry(ButtonId::Right).hitLeft, 346);
}

// Records the wizard's requests as short words, in order.
class RecordingHost : public enduser::WizardHost {
public:
    // Keeps a reference, so the shared state must outlive the host.
    explicit RecordingHost(UiShared& shared) : shared_(shared) {}

    std::string calls;
    // What ApplyChosenLanguage reports back; set to false to play a failed choice.
    bool applyWorks = true;
    int agreement = 1;  // what the agreement dialog leaves in licenseAgreed

    void PostCloseMainWindow() override { Add("Close"); }
    void InvalidateAll() override { Add("All"); }
    void Invalidate(const enduser::Rect& r) override {
        // Compares the four edges to tell which strip was meant. A rectangle that is none of the
        // three known ones is recorded as "Strip?", which no expected text contains.
        const auto is = [&r](const enduser::Rect& s) {
            return r.left == s.left && r.top == s.top && r.right == s.right && r.bottom == s.bottom;
        };
        Add(is(enduser::kButtonStrip) ? "Buttons" : is(enduser::kWaitTextStrip) ? "Wait"
            : is(enduser::kPercentStrip) ? "Percent" : "Strip?");
    }
    void SetTimerPeriod(int ms) override { Add("Timer(" + std::to_string(ms) + ")"); }
    void KillTimer() override { Add("KillTimer"); }
    void SetProgressBarPosition(int position) override { Add("Bar(" + std::to_string(position) + ")"); }
    void ShowProgressBar() override { Add("ShowBar"); }
    void FocusLanguageList() override { Add("FocusList"); }
    void FocusProgressBar() override { Add("FocusBar"); }
    void FillLanguageList() override { Add("FillList"); }
    bool ApplyChosenLanguage() override {
        Add("Apply");
        return applyWorks;
    }
    // Stands in for the dialog: the answer is in licenseAgreed by the time the call returns, which
    // is when the wizard can go on with it.
    void ShowAgreementDialog() override {
        Add("Agreement");
        shared_.licenseAgreed = agreement;
    }
    void LoadSkin(int id) override { Add("Skin(" + std::to_string(id) + ")"); }
    // No thread is started here or below. The tests play the engine's part by setting the state or
    // by calling OnEngineThreadMessage.
    void StartInitThread() override { Add("InitThread"); }
    void StartTransThread() override { Add("TransThread"); }

    // Hands over the record and empties it, so the next check sees only the requests made since
    // this one.
    std::string Take() { return std::exchange(calls, std::string()); }

private:
    // Puts a space between words but none in front, so an untouched record stays the empty string.
    void Add(const std::string& word) { calls += calls.empty() ? word : " " + word; }
    UiShared& shared_;
};

// The process trace goes to a file of the test's own folder.
class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        FillMarkers(shared);
        // Open accepts only a file that already exists, so an empty one is made first.
        testsupport::WriteFile(tracePath, "");
        ASSERT_TRUE(enduser::ProcessTrace().Open(tracePath, "title"));
    }
    // Runs before the members are destroyed, so the process-wide trace is off by the time the
    // folder goes.
    void TearDown() override { enduser::ProcessTrace().Off(); }
    // The trace after its header.
    std::string TraceText() const {
        // The header holds the time of opening, which differs from run to run. The text is cut
        // after the title line that was passed to Open.
        const std::string text = testsupport::ReadFile(tracePath);
        const std::string header_end = "title\r\n";
        return text.substr(text.find(header_end) + header_end.size());
    }

    testsupport::TempDir dir;
    std::string tracePath = dir / "VelmTest.txt";
    // The order of these members matters: the host refers to shared, and the wizard to both, so
    // they are built in this order and destroyed in reverse.
    UiShared shared;
    RecordingHost host{shared};
    enduser::KalvoWizard wizard{shared, host};
};

TEST_F(WizardTest, PressAndReleaseOnEachPage) {
    struct Case {
        int state;
        int downX, downY, upX, upY;
        const char* calls;
        int stateAfter;
        int answer;
    };
    // An action needs press and release on the same button. Press and release each repaint the
    // strip, with the action's own calls in between: "Buttons Close Buttons". Released elsewhere,
    // only the two repaints remain; pressed outside, nothing happens at all. Corners such as (300,
    // 378) count as inside. On page 8, Left answers 1 and Right answers 2, and the state stays 8
    // for the engine to change.
    const Case cases[] = {
        {30, 340, 350, 300, 378, "Buttons Close Buttons", 30, 0},
        {30, 380, 336, 380, 336, "Buttons Close Buttons", 30, 0},
        {30, 200, 350, 340, 350, "", 30, 0},                  // pressed outside, released inside
        {30, 340, 350, 381, 350, "Buttons Buttons", 30, 0},   // pressed inside, released outside
        {5, 340, 350, 340, 350, "Buttons All Timer(750) TransThread Buttons", 6, 0},
        // Continue on page 3 lies over page 5's button too: page 5's test ran already.
        {3, 310, 350, 310, 350, "Buttons All Buttons", 5, 0},
        {3, 400, 350, 426, 378, "Buttons Close Buttons", 3, 0},
        {3, 280, 350, 400, 350, "Buttons Buttons", 3, 0},     // left pressed, released on the right
        {2, 340, 350, 340, 350, "Buttons Apply Agreement All Buttons", 3, 0},
        {8, 260, 340, 260, 340, "Buttons Buttons", 8, 1},
        {8, 420, 370, 420, 370, "Buttons Buttons", 8, 2},
        {8, 340, 350, 340, 350, "", 8, 0},                    // between the two buttons
        {6, 340, 350, 340, 350, "", 6, 0},
        {10, 340, 350, 340, 350, "", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + ": " + c.calls);
        shared.state = c.state;
        // One wizard serves all the cases, so the answer is cleared here. The pressed flags are
        // left to the wizard, and the checks at the end of the loop prove that it cleared them.
        shared.userAnswer = 0;
        wizard.OnLButtonDown(c.downX, c.downY);
        wizard.OnLButtonUp(c.upX, c.upY);
        EXPECT_EQ(host.Take(), c.calls);
        EXPECT_EQ(shared.state.load(), c.stateAfter);
        EXPECT_EQ(shared.userAnswer.load(), c.answer);
        EXPECT_FALSE(wizard.flags().leftPressed);
        EXPECT_FALSE(wizard.flags().rightPressed);
    }
}

TEST_F(WizardTest, PressedFlagShowsOnThePageUntilRelease) {
    shared.state = 3;
    wizard.OnLButtonDown(400, 350);
    EXPECT_NE(Describe(wizard.Paint()).find("[Right L13 down]"), std::string::npos);
    // (0, 0) lies outside both buttons: the release still clears the flag, but triggers nothing.
    wizard.OnLButtonUp(0, 0);
    EXPECT_EQ(Describe(wizard.Paint()).find("down"), std::string::npos);
}

TEST_F(WizardTest, CursorOnlyStrictlyInsideTheButtonsOfThePage) {
    struct Case { int state, x, y; bool cursor; };
    // The cursor follows the strict area, so (300, 350) on page 30 gives none although a click
    // there works. The page matters too: (260, 350) lies on Left, which page 3 has and page 2 has
    // not.
    const Case cases[] = {
        {2, 340, 350, true},  {5, 301, 377, true},  {30, 379, 337, true}, {30, 300, 350, false},
        {30, 380, 350, false}, {30, 340, 336, false}, {2, 260, 350, false}, {3, 260, 350, true},
        {3, 331, 350, false}, {8, 400, 350, true},  {8, 426, 350, false}, {8, 340, 350, false},
        {6, 340, 350, false}, {10, 340, 350, false}, {0, 340, 350, false},
    };
    for (const Case& c : cases) {
        shared.state = c.state;
        EXPECT_EQ(wizard.CursorOverButton(c.x, c.y), c.cursor) << c.state << " " << c.x << "," << c.y;
    }
}

TEST_F(WizardTest, KeyboardFocusOnTheLanguageAndWarningPages) {
    // Page 2: Enter acts only while the start button has the focus; Tab alternates.
    shared.state = 2;
    // Moves the focus from the start button to the language list. The flag is now set, and no
    // button has a frame.
    wizard.OnToggleFocus();
    EXPECT_EQ(host.Take(), "FocusList All");
    EXPECT_TRUE(wizard.flags().focusFlag);
    EXPECT_FALSE(wizard.Paint().focusFrame);
    wizard.OnStartCommand();
    EXPECT_EQ(host.Take(), "");
    // Entering page 3 (here by mouse, with the list focused) gives the focus to Exit.
    wizard.OnLButtonDown(340, 350);
    wizard.OnLButtonUp(340, 350);
    EXPECT_EQ(shared.state.load(), 3);
    EXPECT_FALSE(wizard.flags().focusFlag);
    EXPECT_EQ(wizard.Paint().focusFrame, ButtonId::Right);
    host.Take();
    // With the flag clear, Enter on page 3 means Exit. It asks for the window to close and leaves
    // the state alone.
    wizard.OnStartCommand();
    EXPECT_EQ(host.Take(), "Close");
    EXPECT_EQ(shared.state.load(), 3);
    // Tab then Enter continues to page 5; Enter there starts the update.
    wizard.OnToggleFocus();
    EXPECT_EQ(wizard.Paint().focusFrame, ButtonId::Left);
    wizard.OnStartCommand();
    // The first two words come from the Tab, which calls FocusList on page 3 as well; the last
    // "All" is the change to page 5.
    EXPECT_EQ(host.Take(), "FocusList All All");
    EXPECT_EQ(shared.state.load(), 5);
    wizard.OnToggleFocus();  // no focus to move on page 5
    EXPECT_EQ(host.Take(), "");
    wizard.OnStartCommand();
    EXPECT_EQ(host.Take(), "All Timer(750) TransThread");
    EXPECT_EQ(shared.state.load(), 6);
    // The Tab on page 3 had set the flag. It must be clear by now, so that page 8 starts with its
    // right button focused.
    EXPECT_FALSE(wizard.flags().focusFlag);
}

TEST_F(WizardTest, KeyboardOnTheSameVersionAndEndPages) {
    struct Case { int tabs; int answer; };
    // On page 8, Enter gives 2 while the right button has the focus and 1 after a Tab to the left
    // one. Two Tabs lead back to 2.
    for (const Case c : {Case{0, 2}, Case{1, 1}, Case{2, 2}}) {
        shared.state = 5;
        // Starting the update puts the focus back to its default. Otherwise the odd Tab of the
        // second case could carry over and turn the third case's answer into 1.
        wizard.OnStartCommand();
        shared.state = 8;  // the transmission thread asks
        shared.userAnswer = 0;
        for (int i = 0; i < c.tabs; ++i) wizard.OnToggleFocus();
        wizard.OnStartCommand();
        EXPECT_EQ(shared.userAnswer.load(), c.answer) << c.tabs;
    }
    host.Take();
    shared.state = 30;
    wizard.OnStartCommand();
    EXPECT_EQ(host.Take(), "Close");
}

TEST_F(WizardTest, StartingTheUpdateClearsTheMessages) {
    shared.state = 5;
    shared.msgLine = {"a", "b", "c", "d"};
    shared.progress = 33.0f;
    wizard.OnStartCommand();
    // All four lines and the progress go, so neither an old message nor an old percentage shows up
    // during the new run.
    EXPECT_EQ(shared.msgLine, (std::array<std::string, 4>{}));
    EXPECT_EQ(shared.progress.load(), 0.0f);
    EXPECT_EQ(TraceText(), "Transmission Thread started!\r\n");
}

TEST_F(WizardTest, ContinueFromTheWarningClearsTwoMessageLines) {
    shared.state = 3;
    shared.msgLine = {"a", "b", "c", "d"};
    // Exit has the focus at first, so a Tab is needed before Enter means Continue.
    wizard.OnToggleFocus();
    wizard.OnStartCommand();
    EXPECT_EQ(shared.state.load(), 5);
    // The two cleared lines are the ones page 5 would show in place of its own text. The other two
    // stay until the update is started.
    EXPECT_EQ(shared.msgLine, (std::array<std::string, 4>{"", "", "c", "d"}));
}

TEST_F(WizardTest, StartButtonOfTheLanguagePage) {
    struct Case { bool applies; int agreed; const char* calls; int stateAfter; const char* trace; };
    // The two results are independent. A failed language choice leaves a trace line, but the
    // agreement dialog still follows; the agreement alone decides whether page 3 comes. When it is
    // refused, the state stays 2 and no repaint is asked for.
    const Case cases[] = {
        {true, 1, "Apply Agreement All", 3, "\r\nAgree with license agreements!\r\n"},
        {false, 1, "Apply Agreement All", 3, "Error on Combo Box select\r\n\r\nAgree with license agreements!\r\n"},
        {true, 0, "Apply Agreement", 2, ""},
        {false, 0, "Apply Agreement", 2, "Error on Combo Box select\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls + std::string(" ") + std::to_string(c.stateAfter));
        testsupport::WriteFile(tracePath, "");
        // Opening again empties the file, so TraceText returns the lines of this case alone.
        ASSERT_TRUE(enduser::ProcessTrace().Open(tracePath, "title"));
        shared.state = 2;
        host.applyWorks = c.applies;
        // The dialog overwrites licenseAgreed in each round, so an earlier yes does not carry over
        // into the refusing cases.
        host.agreement = c.agreed;
        wizard.OnStartCommand();
        EXPECT_EQ(host.Take(), c.calls);
        EXPECT_EQ(shared.state.load(), c.stateAfter);
        EXPECT_EQ(TraceText(), c.trace);
    }
}

TEST_F(WizardTest, EndOfAnEngineThread) {
    struct Case {
        int reported;
        const char* model;
        const char* calls;
        int stateAfter;
        const char* firstMessage;
    };
    // The timer is stopped first in every row. Reports 0, 1, 7, 9, 10 and 30 lead to the end page
    // with the messages kept. Report 2 picks a skin by package model, with 129 for an unknown one,
    // and fills the language list. 3 and 5 reset the bar and stay on their page, 6 just stays, and
    // 8 also closes the window. The remaining values give the default error.
    const Case cases[] = {
        {0, "", "KillTimer All", 30, "keep"},
        {1, "", "KillTimer All", 30, "keep"},
        {7, "", "KillTimer All", 30, "keep"},
        {9, "", "KillTimer All", 30, "keep"},
        {10, "", "KillTimer All", 30, "keep"},
        {30, "", "KillTimer All", 30, "keep"},
        {2, "R40C", "KillTimer Skin(171) FillList All", 2, "keep"},
        {2, "RT40", "KillTimer Skin(168) FillList All", 2, "keep"},
        {2, "XY99", "KillTimer Skin(129) FillList All", 2, "keep"},
        {3, "", "KillTimer Bar(0) All", 3, "keep"},
        {5, "", "KillTimer Bar(0) All", 5, "keep"},
        {6, "", "KillTimer All", 6, "keep"},
        {8, "", "KillTimer Close All", 30, "keep"},
        {4, "", "KillTimer All", 30, "Default Error"},
        {11, "", "KillTimer All", 30, "Default Error"},
        {-1, "", "KillTimer All", 30, "Default Error"},
        {912, "", "KillTimer All", 30, "Default Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        testsupport::WriteFile(tracePath, "");
        ASSERT_TRUE(enduser::ProcessTrace().Open(tracePath, "title"));
        // Reports from 0 to 30 arrive with the state already at that value. For -1 and 912 the
        // state is 1 instead, so the result must come from the reported number.
        shared.state = c.reported >= 0 && c.reported <= 30 ? c.reported : 1;
        shared.msgLine = {"keep", "1", "2", "3"};
        shared.packageModel = c.model;
        wizard.OnEngineThreadMessage(c.reported);
        EXPECT_EQ(host.Take(), c.calls);
        EXPECT_EQ(shared.state.load(), c.stateAfter);
        EXPECT_EQ(shared.msgLine[0], c.firstMessage);
        const bool defaultRow = std::string(c.firstMessage) == "Default Error";
        if (defaultRow) {
            // The default error replaces all four lines; the last two become empty, so "2" and "3"
            // do not stay on the end page.
            EXPECT_EQ(shared.msgLine, (std::array<std::string, 4>{"Default Error", "ThreadFinished", "", ""}));
        }
        // This line ends in a bare \n, so its ending is part of the text and not added by the
        // trace.
        EXPECT_EQ(TraceText(), defaultRow ? "ThreadFinished default Error!\n" : "");
    }
}

TEST_F(WizardTest, TimerByState) {
    struct Case {
        int state;
        int waitBefore, repaint;
        float progressBefore;
        const char* calls;
        int stateAfter, waitAfter;
        float progressAfter;
    };
    // State 0 moves to 1 in the same tick that starts the thread, so the next tick does not start
    // another. In states 6 and 7 the wait text flips between 0 and 1, which makes it blink, and
    // state 7 also sets the progress to 0. State 10 shows a limited value, such as Bar(100) for
    // 1e9, but leaves the stored progress as it was. A requested repaint comes before the rest.
    const Case cases[] = {
        {0, 0, 0, 0.0f, "InitThread", 1, 0, 0.0f},
        {1, 0, 0, 0.0f, "", 1, 0, 0.0f},
        {6, 0, 0, 0.0f, "Wait", 6, 1, 0.0f},
        {6, 1, 0, 0.0f, "Wait", 6, 0, 0.0f},
        {7, 0, 0, 12.0f, "Bar(0) Wait", 7, 1, 0.0f},
        {10, 0, 0, 42.7f, "Percent Bar(42) ShowBar", 10, 0, 42.7f},
        {10, 0, 1, 1e9f, "All Percent Bar(100) ShowBar", 10, 0, 1e9f},
        {10, 0, 0, -3.0f, "Percent Bar(0) ShowBar", 10, 0, -3.0f},
        {30, 0, 1, 0.0f, "All", 30, 0, 0.0f},
        {2, 1, 0, 0.0f, "", 2, 1, 0.0f},
        {9, 0, 1, 0.0f, "All", 9, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + ": " + c.calls);
        shared.state = c.state;
        shared.waitTextShown = c.waitBefore;
        shared.repaintRequested = c.repaint;
        shared.progress = c.progressBefore;
        wizard.OnTimer();
        EXPECT_EQ(host.Take(), c.calls);
        EXPECT_EQ(shared.state.load(), c.stateAfter);
        EXPECT_EQ(shared.waitTextShown.load(), c.waitAfter);
        EXPECT_EQ(shared.progress.load(), c.progressAfter);
        // The repaint stays pending until the page is painted.
        EXPECT_EQ(shared.repaintRequested.load(), c.repaint);
        // Painting clears the request, not the tick, so a request is not lost when several ticks
        // pass before the window is painted.
        wizard.Paint();
        EXPECT_EQ(shared.repaintRequested.load(), 0);
    }
}

TEST_F(WizardTest, InitialUpdateStartsTheFastTimer) {
    // A leftover value, to show that the initial update resets the progress.
    shared.progress = 50.0f;
    wizard.OnInitialUpdate();
    // The period is 100 ms here, and 750 ms once the update is started. The first tick in state 0
    // is what starts the init thread.
    EXPECT_EQ(host.Take(), "Timer(100)");
    EXPECT_EQ(shared.progress.load(), 0.0f);
}

}  // namespace
