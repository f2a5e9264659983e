/*
 * Turns the shared state into decisions for the main frame: whether it may close, with which text,
 * and where it sits on the screen. DecideClose refuses in the two states that IsBusyState reports.
 */
#include "enduser/frame_rules.h"

#include "enduser/ui_shared.h"

namespace enduser {

bool IsBusyState(int state) { return state == kStateInitialising || state == kStateTransferring; }

CloseDecision DecideClose(int state) {
    switch (state) {
        case kStateInitialising: return {false, "Try to break at Initialisation \r\n"};
        case kStateTransferring: return {false, "Try to break at Transfering SW \r\n"};
        case kStateCreate: return {true, "BREAK at Create Application"};
        case kStateLanguage: return {true, "BREAK at the Beginning"};
        case kStateWarning: return {true, "BREAK at Instruction 1"};
        case kStateConnect: return {true, "BREAK at Instruction 3"};
        case kStateSearching: return {true, "BREAK at Looking for Mobile"};
        case kStateFound: return {true, "BREAK at Mobile Found \r\n"};
        case kStateSameVersion: return {true, "BREAK at SVN Equal"};
        case kStateVersionChange: return {true, "BREAK at 'SVN -> SVN Update'"};
        case kStateEnd: return {true, "READY!!!"};
        // An unlisted state may close but carries no text, so callers must test for null.
        default: return {true, nullptr};
    }
}

// While engineUpdating is set the stored state is ignored, so DecideClose refuses.
int FrameDecisionState(const UiShared& shared) {
    return shared.engineUpdating.load() ? kStateTransferring : shared.state.load();
}

FrameRect CentredFrameRect(int screenLeft, int screenTop, int screenWidth, int screenHeight, int nonClientHeight,
                           int statusBarHeight) {
    const int midX = screenLeft + screenWidth / 2;
    const int midY = screenTop + screenHeight / 2;
    // With midY 540, a non-client height of 30 and a status bar of 20, the top is 294 and the
    // bottom 777.
    return {midX - kFrameWidth / 2, midY - 216 - nonClientHeight, midX + kFrameWidth / 2,
            midY + 217 + statusBarHeight};
}

}  // namespace enduser
