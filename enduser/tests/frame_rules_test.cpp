// What the frame decides by state, where it goes on the screen, and which skin a package gets.
#include <gtest/gtest.h>

#include <cstring>

#include "enduser/frame_rules.h"
#include "enduser/skins.h"
#include "enduser/ui_shared.h"

namespace {

// Each row holds a state, whether it is busy and the trace line expected on closing. Only 1 and 10
// are busy here, and closing, logging off and suspending must each be allowed exactly when the
// state is not busy. States 4, 11 and -1 have no trace line yet may still close, so a null line
// does not mean a refusal.
TEST(FrameRules, EndingTheProgramByState) {
    struct Case { int state; bool busy; const char* line; };
    const Case cases[] = {
        {0, false, "BREAK at Create Application"},
        {1, true, "Try to break at Initialisation \r\n"},
        {2, false, "BREAK at the Beginning"},
        {3, false, "BREAK at Instruction 1"},
        {5, false, "BREAK at Instruction 3"},
        {6, false, "BREAK at Looking for Mobile"},
        {7, false, "BREAK at Mobile Found \r\n"},
        {8, false, "BREAK at SVN Equal"},
        {9, false, "BREAK at 'SVN -> SVN Update'"},
        {10, true, "Try to break at Transfering SW \r\n"},
        {30, false, "READY!!!"},
        {4, false, nullptr},
        {11, false, nullptr},
        {-1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(enduser::IsBusyState(c.state), c.busy);
        EXPECT_EQ(enduser::MayClose(c.state), !c.busy);
        EXPECT_EQ(enduser::MayLogOff(c.state), !c.busy);
        EXPECT_EQ(enduser::MaySuspend(c.state), !c.busy);
        const enduser::CloseDecision decision = enduser::DecideClose(c.state);
        EXPECT_EQ(decision.allowed, !c.busy);
        if (c.line) {
            // A null line here ends the whole test, so the rows after it are not checked.
            ASSERT_NE(decision.traceLine, nullptr);
            EXPECT_STREQ(decision.traceLine, c.line);
        } else {
            EXPECT_EQ(decision.traceLine, nullptr);
        }
    }
}

// The engine's update identifies the phone again in state 9 before it reports the download start:
// from its first moment the program refuses to end, log off or suspend, as in state 10.
TEST(FrameRules, TheEnginesUpdateCountsAsTransferring) {
    for (int state : {6, 7, 9, 10, 30}) {
        SCOPED_TRACE(state);
        enduser::UiShared shared;
        shared.state = state;
        // Until the flag is set the state comes through unchanged. With it set, even 6 or 30 reads
        // as 10.
        EXPECT_EQ(enduser::FrameDecisionState(shared), state);
        shared.engineUpdating = 1;
        EXPECT_EQ(enduser::FrameDecisionState(shared), 10);
        EXPECT_FALSE(enduser::DecideClose(enduser::FrameDecisionState(shared)).allowed);
        EXPECT_TRUE(enduser::IsBusyState(enduser::FrameDecisionState(shared)));
    }
}

// The frame is 450 wide and 433 high plus the two extras. Screen and frame are halved separately:
// 1080/2 - 433/2 is 540 - 216 = 324, where halving the difference would give 323. In the second
// row the top is 384 - 216 - 30 = 138, so the non-client height moves the frame up in full, while
// the status height only lengthens it downward.
TEST(FrameRules, FrameCentredOnTheScreen) {
    struct Case { int x, y, w, h, nonClient, status; enduser::FrameRect expected; };
    const Case cases[] = {
        {0, 0, 1920, 1080, 0, 0, {735, 324, 1185, 757}},
        {0, 0, 1366, 768, 30, 22, {458, 138, 908, 623}},
        {0, 0, 1025, 769, 0, 20, {287, 168, 737, 621}},  // odd sizes: halves rounded toward zero
        {1920, 24, 1280, 1000, 0, 20, {2335, 308, 2785, 761}},
    };
    for (const Case& c : cases) {
        const enduser::FrameRect r = enduser::CentredFrameRect(c.x, c.y, c.w, c.h, c.nonClient, c.status);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
        EXPECT_EQ(r.width(), 450);
        EXPECT_EQ(r.height(), 433 + c.nonClient + c.status);
    }
}

// The model name is searched for case-sensitive parts, so "Zelq WPK31-EU" gets 167 while "rt40"
// falls back to 129. With several matches the order of the rules decides, not the order in the
// text: "RT40 TM12 WPK31" gives 172 although WPK31 stands last.
TEST(Skins, ChoiceByPackageModel) {
    struct Case { const char* model; int skin; };
    const Case cases[] = {
        {"", 129},           {"XY100", 129},          {"WPK31", 167},     {"R40", 171},
        {"R40C", 171},       {"RT40", 168},           {"TM12", 172},      {"rt40", 129},
        {"Zelq WPK31-EU", 167},
        {"WPK31/R40", 171},  // a later rule's match replaces an earlier one
        {"R40 RT40", 168},   {"RT40 TM12 WPK31", 172},
    };
    for (const Case& c : cases) EXPECT_EQ(enduser::SkinForPackageModel(c.model), c.skin) << c.model;
}

}  // namespace
