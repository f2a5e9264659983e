/*
 * Moves the wizard from page to page. Timer ticks, mouse input, commands and thread reports become
 * changes of shared_.state and calls on the host window. The first tick in kStateCreate starts the
 * init thread, StartUpdate later starts the transmission thread, and OnEngineThreadMessage handles
 * the states reported back. The texts in shared_ are used under stringsLock, while flags_ holds
 * the pressed buttons and the focus. Paint turns all this into a page.
 */
#include "enduser/wizard.h"

#include <mutex>
#include <string>

#include "enduser/skins.h"
#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"

namespace enduser {

namespace {

// These groups decide which hit areas are tested and must agree with the buttons listed in the
// page table.
bool IsSingleButtonPage(int state) {
    return state == kStateLanguage || state == kStateConnect || state == kStateEnd;
}
bool IsTwoButtonPage(int state) { return state == kStateWarning || state == kStateSameVersion; }

}  // namespace

KalvoWizard::KalvoWizard(UiShared& shared, WizardHost& host) : shared_(shared), host_(host) {}

void KalvoWizard::OnInitialUpdate() {
    shared_.progress = 0.0f;
    host_.SetTimerPeriod(kInitTimerMs);
}

// A tick does the work of the current state; states not listed here just get the repaint test.
void KalvoWizard::OnTimer() {
    // The request stays set until Paint clears it, so each tick before that invalidates again.
    if (shared_.repaintRequested.load()) host_.InvalidateAll();
    const auto blink = [this] {
        // The strip is repainted either way: with the wait text, or blank.
        shared_.waitTextShown = shared_.waitTextShown.load() ? 0 : 1;
        host_.Invalidate(kWaitTextStrip);
    };
    switch (shared_.state.load()) {
        case kStateCreate:
            // The state changes before the thread starts, so the next tick does not start a second
            // one.
            shared_.state = kStateInitialising;
            host_.StartInitThread();
            break;
        case kStateSearching: blink(); break;
        case kStateFound:
            // Held at zero while this page shows, so the bar has no old value when the transfer
            // begins.
            shared_.progress = 0.0f;
            host_.SetProgressBarPosition(0);
            blink();
            break;
        case kStateTransferring:
            host_.Invalidate(kPercentStrip);
            host_.SetProgressBarPosition(ProgressPercent(shared_.progress.load()));
            host_.ShowProgressBar();
            break;
        default: break;
    }
}

// Records a press without acting on it; OnLButtonUp does the action.
void KalvoWizard::OnLButtonDown(int x, int y) {
    const int state = shared_.state.load();
    if (IsSingleButtonPage(state)) {
        if (!InsideHitArea(ButtonId::Single, x, y)) return;
        // The single button shares leftPressed with the left one.
        flags_.leftPressed = true;
    } else if (IsTwoButtonPage(state)) {
        if (InsideHitArea(ButtonId::Left, x, y)) {
            flags_.leftPressed = true;
        } else if (InsideHitArea(ButtonId::Right, x, y)) {
            flags_.rightPressed = true;
        } else {
            return;
        }
    } else {
        return;
    }
    // Reached only after a recorded press, so a click beside the buttons repaints nothing.
    host_.Invalidate(kButtonStrip);
}

// A button acts when press and release both fall on it. Pressing Left and releasing over Right
// runs no action and just clears the flag.
void KalvoWizard::OnLButtonUp(int x, int y) {
    // From the later pages to the earlier, each test reading the state anew, so a page that an
    // earlier test just left is not acted on by the test of the page it moved to.
    const bool inSingle = InsideHitArea(ButtonId::Single, x, y);
    const bool inLeft = InsideHitArea(ButtonId::Left, x, y);
    const bool inRight = InsideHitArea(ButtonId::Right, x, y);
    if (shared_.state.load() == kStateEnd && inSingle && flags_.leftPressed) host_.PostCloseMainWindow();
    if (shared_.state.load() == kStateConnect && inSingle && flags_.leftPressed) StartUpdate();
    if (shared_.state.load() == kStateWarning) {
        if (inLeft && flags_.leftPressed) {
            ContinueFromWarning();
        } else if (inRight && flags_.rightPressed) {
            host_.PostCloseMainWindow();
        }
    }
    if (shared_.state.load() == kStateLanguage && inSingle && flags_.leftPressed) StartFromLanguagePage();
    if (shared_.state.load() == kStateSameVersion) {
        if (inLeft && flags_.leftPressed) {
            // Only the answer is stored, 1 for left and 2 for right; the page does not change
            // here.
            shared_.userAnswer = 1;
        } else if (inRight && flags_.rightPressed) {
            shared_.userAnswer = 2;
        }
    }
    // Runs wherever the release fell, so a button does not stay drawn as pressed.
    if (flags_.leftPressed || flags_.rightPressed) {
        flags_.leftPressed = false;
        flags_.rightPressed = false;
        host_.Invalidate(kButtonStrip);
    }
}

// Leaves out the border pixels, which OnLButtonDown still accepts as hits.
bool KalvoWizard::CursorOverButton(int x, int y) const {
    const int state = shared_.state.load();
    if (IsSingleButtonPage(state)) return StrictlyInside(ButtonId::Single, x, y);
    if (IsTwoButtonPage(state)) return StrictlyInside(ButtonId::Left, x, y) || StrictlyInside(ButtonId::Right, x, y);
    return false;
}

// Does by command what a click does, with focusFlag choosing between two buttons: set means left,
// clear means right.
void KalvoWizard::OnStartCommand() {
    // Later pages come first here too. With the language page tested first, one command would move
    // to the warning page with the flag clear, and the warning test would then close the window.
    if (shared_.state.load() == kStateEnd) host_.PostCloseMainWindow();
    if (shared_.state.load() == kStateConnect) StartUpdate();
    if (shared_.state.load() == kStateWarning) {
        if (flags_.focusFlag) {
            ContinueFromWarning();
        } else {
            host_.PostCloseMainWindow();
        }
    }
    // With the flag set the language list has the focus, and the command does nothing on this
    // page.
    if (shared_.state.load() == kStateLanguage && !flags_.focusFlag) StartFromLanguagePage();
    if (shared_.state.load() == kStateSameVersion) shared_.userAnswer = flags_.focusFlag ? 1 : 2;
}

void KalvoWizard::OnToggleFocus() {
    const int state = shared_.state.load();
    if (state != kStateLanguage && !IsTwoButtonPage(state)) return;
    // On pages 3 and 8 both controls are hidden: moving the focus to them only takes it off the
    // view, and the flag alone says which painted button has it.
    if (!flags_.focusFlag) {
        host_.FocusLanguageList();
        flags_.focusFlag = true;
    } else {
        host_.FocusProgressBar();
        flags_.focusFlag = false;
    }
    host_.InvalidateAll();
}

// Handles a state reported by an engine thread. The switch looks at the reported value, not at
// shared_.state, and some cases leave the shared state as it is.
void KalvoWizard::OnEngineThreadMessage(int reportedState) {
    // Ticks stop for each report; StartUpdate sets the timer again.
    host_.KillTimer();
    switch (reportedState) {
        case kStateCreate:
        case kStateInitialising:
        case kStateFound:
        case kStateVersionChange:
        case kStateTransferring:
        case kStateEnd: shared_.state = kStateEnd; break;
        case kStateLanguage: {
            std::string model;
            {
                // The model is copied under the lock, so the host loads the skin without holding
                // it.
                std::lock_guard<std::mutex> lock(shared_.stringsLock);
                model = shared_.packageModel;
            }
            host_.LoadSkin(SkinForPackageModel(model));
            host_.FillLanguageList();
            break;
        }
        case kStateWarning:
        case kStateConnect: host_.SetProgressBarPosition(0); break;
        case kStateSearching: break;
        case kStateSameVersion:
            host_.PostCloseMainWindow();
            shared_.state = kStateEnd;
            break;
        default:
            {
                std::lock_guard<std::mutex> lock(shared_.stringsLock);
                // The first line must not be empty, because BuildPage shows message lines only
                // then.
                shared_.msgLine = {"Default Error", "ThreadFinished", "", ""};
            }
            TraceLine("ThreadFinished default Error!\n");
            shared_.state = kStateEnd;
            break;
    }
    host_.InvalidateAll();
}

PageSpec KalvoWizard::Paint() {
    // Cleared before the page is built: a request that arrives during the build stays set for a
    // later tick.
    shared_.repaintRequested = 0;
    return BuildPage(shared_, flags_);
}

// Leaves the connect page and starts the transmission thread, which comes last so that the state,
// progress and timer are ready for it.
void KalvoWizard::StartUpdate() {
    {
        std::lock_guard<std::mutex> lock(shared_.stringsLock);
        // An old message would replace the own lines of later pages such as kStateFound.
        if (!shared_.msgLine[0].empty()) shared_.msgLine = {};
    }
    // Set before the thread starts, so this write cannot overwrite a state that the thread sets.
    shared_.state = kStateSearching;
    flags_.focusFlag = false;
    TraceLine("Transmission Thread started!\r\n");
    host_.InvalidateAll();
    shared_.progress = 0.0f;
    host_.SetTimerPeriod(kUpdateTimerMs);
    host_.StartTransThread();
}

// Clears the two message lines the warning page can show, then moves to the connect page.
void KalvoWizard::ContinueFromWarning() {
    {
        std::lock_guard<std::mutex> lock(shared_.stringsLock);
        if (!shared_.msgLine[0].empty()) {
            shared_.msgLine[0].clear();
            shared_.msgLine[1].clear();
        }
    }
    shared_.state = kStateConnect;
    host_.InvalidateAll();
}

void KalvoWizard::StartFromLanguagePage() {
    // A language that cannot be applied keeps the current one; the agreement follows all the same.
    if (!host_.ApplyChosenLanguage()) Trace("Error on Combo Box select");
    host_.ShowAgreementDialog();
    // The dialog must have stored its answer by now. A value other than 1 leaves the user on the
    // language page.
    if (shared_.licenseAgreed.load() != 1) return;
    shared_.state = kStateWarning;
    // A clear flag puts the focus frame of the warning page on the right button.
    flags_.focusFlag = false;
    TraceLine("\r\nAgree with license agreements!\r\n");
    host_.InvalidateAll();
}

}  // namespace enduser
