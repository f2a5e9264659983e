#pragma once
// The wizard's decisions, without widgets: what the timer does in each state, what a press, a
// release, Enter and Tab do on each page, where the button cursor shows, and how the end of an
// engine thread moves the wizard on. The view forwards its events here and carries out the host
// calls; everything the user can see follows from UiShared and the wizard's flags (BuildPage).
#include "enduser/wizard_pages.h"

namespace enduser {

struct UiShared;

// What the wizard asks of its view. Every call comes on the UI thread.
class WizardHost {
public:
    virtual ~WizardHost() = default;
    // WM_CLOSE to the main window: handled after the current event, through the frame's close rules.
    virtual void PostCloseMainWindow() = 0;
    virtual void InvalidateAll() = 0;
    virtual void Invalidate(const Rect& strip) = 0;
    // Timer 1.
    virtual void SetTimerPeriod(int milliseconds) = 0;
    virtual void KillTimer() = 0;
    // The progress bar's position (0..100) and visibility.
    virtual void SetProgressBarPosition(int position) = 0;
    virtual void ShowProgressBar() = 0;
    // Keyboard focus to the language list or the progress bar (Tab on pages 2, 3 and 8).
    virtual void FocusLanguageList() = 0;
    virtual void FocusProgressBar() = 0;
    // The language list filled and its current language selected, once page 2 starts.
    virtual void FillLanguageList() = 0;
    // Applies the list's selection; false when that fails.
    virtual bool ApplyChosenLanguage() = 0;
    // The agreement dialog, modal; it sets licenseAgreed when the user agreed.
    virtual void ShowAgreementDialog() = 0;
    virtual void LoadSkin(int pictureId) = 0;
    // The engine threads.
    virtual void StartInitThread() = 0;
    virtual void StartTransThread() = 0;
};

inline constexpr int kInitTimerMs = 100;
inline constexpr int kUpdateTimerMs = 750;

class KalvoWizard {
public:
    KalvoWizard(UiShared& shared, WizardHost& host);

    // After the view's controls exist: progress 0 and timer 1 every 100 ms.
    void OnInitialUpdate();
    // Timer 1: a pending whole repaint, then by state: start identification (0), blink (6, 7),
    // percentage and bar (10).
    void OnTimer();
    void OnLButtonDown(int x, int y);
    void OnLButtonUp(int x, int y);
    // Whether the pointer shows the button cursor here.
    bool CursorOverButton(int x, int y) const;
    // Enter and Tab.
    void OnStartCommand();
    void OnToggleFocus();
    // An engine thread ended, reporting the state it set (2, 8 or 30).
    void OnEngineThreadMessage(int reportedState);

    // The page to paint now; painting clears repaintRequested.
    PageSpec Paint();
    const WizardFlags& flags() const { return flags_; }

private:
    // The buttons' actions, shared by the mouse and Enter.
    void StartUpdate();            // page 5's Continue
    void ContinueFromWarning();    // page 3's Continue
    void StartFromLanguagePage();  // page 2's start button

    UiShared& shared_;
    WizardHost& host_;
    WizardFlags flags_;
};

}  // namespace enduser
