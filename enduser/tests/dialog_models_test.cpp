// The agreement and close dialogs without widgets: choices, the continue action, keys, and the
// label areas that change sides for right-to-left languages.
#include <gtest/gtest.h>

#include "enduser/dialog_models.h"

namespace {

using enduser::DialogEnd;
using enduser::LicenseDialogModel;

// Drives the two dialog models with presses, releases and keys at fixed coordinates and compares
// what they report. Each table case gets a fresh model, so no case depends on the one before. The
// licence model writes its result into an atomic that the test owns and presets to this value:
// afterwards 1 means agreed, 0 means disagreed, and 7 proves that nothing was written. The close
// model has no result besides how it ends.
constexpr int kUntouched = 7;  // licenseAgreed before the dialog, to see whether it was written

enum class Choice { None, Agree, Disagree };

// Folds the two check states into one value, so that a table can hold the expected choice in a
// single column.
Choice ChoiceOf(const LicenseDialogModel& model) {
    if (model.agreeChecked()) return Choice::Agree;
    if (model.disagreeChecked()) return Choice::Disagree;
    return Choice::None;
}

TEST(LicenseDialogModel, LabelAreasByDirection) {
    struct Case { bool rtl; int x, y; Choice choice; };
    // Corners lie inside, one pixel further is outside. Left to right, agree covers x 5..105 and
    // disagree 205..305; right to left, agree covers 325..425 and disagree 130..230; y is 311..331
    // for all. The point 5,320 hits agree only in the first layout.
    const Case cases[] = {
        {false, 5, 311, Choice::Agree},       {false, 105, 331, Choice::Agree},
        {false, 106, 320, Choice::None},      {false, 50, 310, Choice::None},
        {false, 205, 311, Choice::Disagree},  {false, 305, 331, Choice::Disagree},
        {false, 306, 320, Choice::None},      {false, 50, 332, Choice::None},
        {true, 325, 311, Choice::Agree},      {true, 425, 331, Choice::Agree},
        {true, 324, 320, Choice::None},       {true, 5, 320, Choice::None},
        {true, 130, 311, Choice::Disagree},   {true, 230, 331, Choice::Disagree},
        {true, 231, 320, Choice::None},       {true, 129, 320, Choice::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.rtl ? "rtl " : "ltr ") << c.x << "," << c.y);
        std::atomic<int> agreed{kUntouched};
        LicenseDialogModel model(agreed, c.rtl);
        model.MouseDown(c.x, c.y);
        // The press alone already makes the choice; the release on the same point keeps it and
        // leaves the dialog open.
        EXPECT_EQ(ChoiceOf(model), c.choice);
        EXPECT_EQ(model.MouseUp(c.x, c.y), DialogEnd::None);
        EXPECT_EQ(ChoiceOf(model), c.choice);
        EXPECT_EQ(model.choiceMade(), c.choice != Choice::None);
        EXPECT_EQ(agreed.load(), kUntouched);
    }
}

// A release on a label chooses its option again, but only when the press was on that label too.
TEST(LicenseDialogModel, AReleaseOnALabelChoosesOnlyAfterAPressOnIt) {
    struct Case { const char* name; int downX, downY; bool tabBetween; int upX, upY; Choice choice; };
    // Tab between press and release tells the two effects apart: agree pressed gives Agree, Tab
    // turns it to Disagree, and only a release that chooses again brings Agree back. In the second
    // case the press has chosen Disagree, and the release on the other label changes nothing.
    const Case cases[] = {
        {"pressed outside, released on agree", 50, 200, false, 60, 320, Choice::None},
        {"pressed on disagree, released on agree", 250, 320, false, 60, 320, Choice::Disagree},
        {"agree pressed, Tab, released on agree", 60, 320, true, 60, 320, Choice::Agree},
        {"disagree pressed, Tab, released on disagree", 250, 320, true, 250, 320, Choice::Disagree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> agreed{kUntouched};
        LicenseDialogModel model(agreed, false);
        model.MouseDown(c.downX, c.downY);
        if (c.tabBetween) model.Tab();
        EXPECT_EQ(model.MouseUp(c.upX, c.upY), DialogEnd::None);
        EXPECT_EQ(ChoiceOf(model), c.choice);
        EXPECT_EQ(agreed.load(), kUntouched);
    }
}

TEST(LicenseDialogModel, ContinueByMouse) {
    struct Case { const char* name; Choice choose; int downX, downY, upX, upY; DialogEnd end; int agreed; };
    // The button covers x 173..248 and y 340..363, edges included. Both press and release must
    // fall inside, though not on the same point: the "edges" case goes from one corner to the
    // opposite one. Without a choice even a full click neither ends the dialog nor writes a
    // result.
    const Case cases[] = {
        {"before a choice", Choice::None, 210, 350, 210, 350, DialogEnd::None, kUntouched},
        {"agree", Choice::Agree, 210, 350, 210, 350, DialogEnd::Ok, 1},
        {"disagree", Choice::Disagree, 210, 350, 210, 350, DialogEnd::Ok, 0},
        {"edges", Choice::Agree, 173, 340, 248, 363, DialogEnd::Ok, 1},
        {"pressed outside", Choice::Agree, 172, 350, 210, 350, DialogEnd::None, kUntouched},
        {"released outside", Choice::Agree, 210, 350, 249, 350, DialogEnd::None, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> agreed{kUntouched};
        LicenseDialogModel model(agreed, false);
        if (c.choose == Choice::Agree) model.ChooseAgree();
        if (c.choose == Choice::Disagree) model.ChooseDisagree();
        model.MouseDown(c.downX, c.downY);
        EXPECT_EQ(model.MouseUp(c.upX, c.upY), c.end);
        EXPECT_EQ(agreed.load(), c.agreed);
        // Any release lets the button up, also one outside it or before a choice.
        EXPECT_FALSE(model.continuePressed());
    }
}

TEST(LicenseDialogModel, ContinuePressedOnlyAfterAChoice) {
    std::atomic<int> agreed{kUntouched};
    LicenseDialogModel model(agreed, false);
    model.MouseDown(210, 350);
    EXPECT_FALSE(model.continuePressed());
    // Ends the first press away from the button, so the second one starts from a released state
    // and differs only in the choice made.
    model.MouseUp(0, 0);
    model.ChooseDisagree();
    model.MouseDown(210, 350);
    EXPECT_TRUE(model.continuePressed());
}

TEST(LicenseDialogModel, TabTogglesStartingWithDisagree) {
    std::atomic<int> agreed{kUntouched};
    LicenseDialogModel model(agreed, false);
    for (Choice expected : {Choice::Disagree, Choice::Agree, Choice::Disagree}) {
        model.Tab();
        EXPECT_EQ(ChoiceOf(model), expected);
    }
    // Choosing, however often, writes nothing; the result waits for Continue or Enter.
    EXPECT_EQ(agreed.load(), kUntouched);
}

TEST(LicenseDialogModel, Keys) {
    struct Case { const char* name; Choice choose; bool escape; DialogEnd end; int agreed; };
    // Enter, unlike a click on Continue, ends with Ok even before a choice and then leaves the
    // value untouched, so Ok alone does not mean that the user answered. Escape drops a choice
    // already made.
    const Case cases[] = {
        {"Enter before a choice", Choice::None, false, DialogEnd::Ok, kUntouched},
        {"Enter after agree", Choice::Agree, false, DialogEnd::Ok, 1},
        {"Enter after disagree", Choice::Disagree, false, DialogEnd::Ok, 0},
        {"Escape after agree", Choice::Agree, true, DialogEnd::Cancel, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> agreed{kUntouched};
        LicenseDialogModel model(agreed, true);
        if (c.choose == Choice::Agree) model.ChooseAgree();
        if (c.choose == Choice::Disagree) model.ChooseDisagree();
        EXPECT_EQ(c.escape ? model.Escape() : model.Enter(), c.end);
        EXPECT_EQ(agreed.load(), c.agreed);
    }
}

TEST(CloseDialogModel, EndsOnAReleaseOnTheButton) {
    struct Case { int downX, downY, upX, upY; bool pressed; DialogEnd end; };
    // The button covers x 143..218 and y 90..113, edges included. Only the release decides the end
    // here: pressing outside and releasing inside gives Ok, where the licence dialog's Continue
    // would give None. The last case lies one pixel beyond the left and right edges.
    const Case cases[] = {
        {180, 100, 180, 100, true, DialogEnd::Ok},
        {10, 10, 180, 100, false, DialogEnd::Ok},  // pressed outside, released inside
        {180, 100, 10, 10, true, DialogEnd::None},
        {143, 90, 218, 113, true, DialogEnd::Ok},
        {142, 100, 219, 100, false, DialogEnd::None},
    };
    for (const Case& c : cases) {
        enduser::CloseDialogModel model;
        model.MouseDown(c.downX, c.downY);
        // The pressed look does follow the press, so it stays false in the second case although
        // that one ends with Ok.
        EXPECT_EQ(model.pressed(), c.pressed);
        EXPECT_EQ(model.MouseUp(c.upX, c.upY), c.end);
        EXPECT_FALSE(model.pressed());
    }
}

}  // namespace
