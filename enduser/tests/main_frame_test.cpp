// The frame on the offscreen platform: its size and place, its status bar, the keys it forwards,
// and when it lets the program close or the session log off.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_doc.h"
#include "kalvo_test_texts.h"
#include "kalvo_ui_test_util.h"
#include "kalvo_view.h"
#include "main_frame.h"
#include "single_instance.h"

namespace {

// The frame works with shared and document, so both are declared before it and outlive it. The
// constructor body runs once all three exist: the texts are set before OnInitialUpdate and the
// first show, and the wait makes sure the window has really been shown before a test goes on.
struct Frame {
    Frame() {
        kalvotest::SetTexts(shared, kalvotest::Look::English);
        frame.view()->OnInitialUpdate();
        frame.ActivateFrame();
        frame.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&frame));
    }
    enduser::UiShared shared;
    CKalvoDoc document;
    CMainFrame frame{shared, &document};
};

TEST(MainFrame, SizePlaceAndStatusBar) {
    kalvotest::InTempFolder folder;
    Frame f;
    CMainFrame& frame = f.frame;
    EXPECT_EQ(frame.windowTitle(), "Zelq Velmora Trenvik V3.22");
    EXPECT_FALSE(frame.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(frame.windowFlags() & Qt::WindowCloseButtonHint);
    // Equal limits mean that the user cannot resize the window.
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
    // The bar's height depends on the font and style, so it is measured; only the 450 by 433 view
    // has a fixed size.
    const int statusHeight = frame.statusBar()->height();
    EXPECT_GT(statusHeight, 0);
    EXPECT_EQ(frame.size(), QSize(450, 433 + statusHeight));
    EXPECT_EQ(frame.view()->geometry(), QRect(0, 0, 450, 433));
    EXPECT_EQ(frame.statusBar()->geometry().top(), 433);
    const QRect free = frame.screen()->availableGeometry();
    // Half of 450 is 225 and half of 433, rounded down, is 216: the view is centred and the status
    // bar is left out of the sum. A free area of 800 by 800 at 0,0 puts the corner at 175,184.
    EXPECT_EQ(frame.geometry().topLeft(),
              QPoint(free.x() + free.width() / 2 - 225, free.y() + free.height() / 2 - 216));
    EXPECT_EQ(frame.pane(0)->width(), 100);
    EXPECT_EQ(frame.pane(1)->width(), 150);
    // The third pane takes what the fixed two leave, at most 450 - 100 - 150 = 200. Margins and
    // spacing depend on the style, so only a lower bound is checked.
    EXPECT_GT(frame.pane(2)->width(), 100);
    EXPECT_GT(frame.pane(2)->x(), frame.pane(1)->x());
    // An unused pane holds one space, not an empty string.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.pane(i)->text(), " ");
    EXPECT_TRUE(frame.view()->picture().HasPicture());
}

TEST(MainFrame, KeysGoToTheWizardAndTheAboutBox) {
    kalvotest::InTempFolder folder;  // the view's first show looks for a trace file here
    Frame f;
    // Keyboard focus follows the active window, so the frame is made active and waited for before
    // any key is sent.
    QApplication::setActiveWindow(&f.frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.frame));
    // The warning page starts with Exit focused: Tab moves the focus to Continue, Enter takes it.
    f.shared.state = enduser::kStateWarning;
    QTest::keyClick(f.frame.view(), Qt::Key_Tab);
    EXPECT_TRUE(f.frame.view()->wizard().flags().focusFlag);
    // Qt tells the keypad's Enter (Key_Enter) from the main Return key (Key_Return); one is used
    // here and the other on the next page, so both must work.
    QTest::keyClick(f.frame.view(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(f.shared.state.load(), enduser::kStateConnect);
    // Enter on the instructions page starts the update.
    QTest::keyClick(f.frame.view(), Qt::Key_Return);
    EXPECT_EQ(f.shared.state.load(), enduser::kStateSearching);
    // A spy counts only the signals sent after it is made, so it comes before the key.
    QSignalSpy help(&f.frame, &CMainFrame::helpRequested);
    QTest::keyClick(f.frame.view(), Qt::Key_F1);
    EXPECT_EQ(help.count(), 1);
}

// Closes whatever modal window comes, noting whether it was the close dialog.
void AnswerCloseDialog(bool& shown) {
    shown = false;
    // To be called before the step that may open a dialog, as that step can block until the dialog
    // is answered. The callback writes to shown later, so the caller's variable must still exist
    // then, and callers run processEvents before they read it. A null modal means that no window
    // came.
    kalvotest::OnNextModal([&shown](QWidget* modal) {
        if (!modal) return;
        shown = dynamic_cast<CDialogClose*>(modal) != nullptr;
        static_cast<QDialog*>(modal)->accept();
    });
}

TEST(MainFrame, ClosingByState) {
    // line is the text expected in the trace. Some lines bring their own CR LF and the trace adds
    // another, so those are followed by an empty line.
    struct Case { int state; bool closes; const char* line; };
    const Case cases[] = {
        {0, true, "BREAK at Create Application"},
        {1, false, "Try to break at Initialisation \r\n"},
        {7, true, "BREAK at Mobile Found \r\n"},
        {10, false, "Try to break at Transfering SW \r\n"},
        {30, true, "READY!!!"},
    };
    // One runtime folder for all cases: the lock of one case must be gone before the next can take
    // the same name.
    testsupport::TestEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        kalvotest::InTempFolder folder;
        // The file must exist before the first show, which turns tracing on because of it. The old
        // text shows later that the trace starts anew and does not append.
        testsupport::WriteFile(folder.trace(), "an older run\n");
        enduser::SingleInstance instance("K27-frame-test");
        ASSERT_FALSE(instance.otherInstance());
        Frame f;  // its first show opens the trace
        ASSERT_TRUE(enduser::TracingOn());
        f.frame.SetInstanceGuard(&instance);
        f.shared.state = c.state;
        bool dialogShown = false;
        AnswerCloseDialog(dialogShown);
        EXPECT_EQ(f.frame.close(), c.closes);
        // Lets the pending modal callback run, also when no dialog opened.
        QApplication::processEvents();
        EXPECT_EQ(dialogShown, !c.closes);
        EXPECT_EQ(f.frame.isVisible(), !c.closes);
        const std::string trace = testsupport::ReadFile(folder.trace());
        EXPECT_EQ(trace.find("an older run"), std::string::npos);
        EXPECT_NE(trace.find(std::string(" ") + c.line + "\r\n"), std::string::npos) << trace;
        // Closing lets the lock go: another copy would start now.
        enduser::SingleInstance next("K27-frame-test");
        // instance is still alive here, so a free lock can only come from the close itself. After
        // a refused close the lock is still held and next sees another copy.
        EXPECT_EQ(next.otherInstance(), !c.closes);
        // The trace is shared by the whole process; it is turned off before this case's folder
        // goes, so that the next case opens its own.
        enduser::ProcessTrace().Off();
    }
}

TEST(MainFrame, LogOffByState) {
    // Only states 1 and 10 hold up the log-off. When interaction is not allowed, the answer is
    // still no, but no dialog may appear.
    struct Case { int state; bool mayInteract; bool agreed; bool dialog; };
    const Case cases[] = {
        {1, true, false, true}, {10, true, false, true}, {10, false, false, false},
        {2, true, true, false}, {30, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        kalvotest::InTempFolder folder;
        testsupport::WriteFile(folder.trace(), "");
        Frame f;
        f.shared.state = c.state;
        bool dialogShown = false;
        AnswerCloseDialog(dialogShown);
        EXPECT_EQ(f.frame.OnQueryEndSession(c.mayInteract), c.agreed);
        QApplication::processEvents();
        EXPECT_EQ(dialogShown, c.dialog);
        // The deny line is written exactly when the log-off is refused, with or without a dialog.
        const bool traced = testsupport::ReadFile(folder.trace()).find("Exit Windows Query Deny\r\n") != std::string::npos;
        EXPECT_EQ(traced, !c.agreed);
        enduser::ProcessTrace().Off();
    }
}

TEST(MainFrame, SessionManagerAsksToInteractOnlyWhileBusy) {
    struct Case { int state; bool granted; bool agreed; int asks; bool dialog; };
    const Case cases[] = {
        {0, true, true, 0, false}, {2, true, true, 0, false}, {30, true, true, 0, false},
        {1, true, false, 1, true}, {10, true, false, 1, true}, {10, false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        kalvotest::InTempFolder folder;
        Frame f;
        f.shared.state = c.state;
        int asks = 0;
        bool dialogShown = false;
        AnswerCloseDialog(dialogShown);
        // The callback stands for the session manager's permission to interact and counts how
        // often it is asked. Idle states agree without asking; busy ones ask once and refuse
        // either way, with the dialog shown only if permission was granted.
        EXPECT_EQ(f.frame.OnSessionEnd([&] { return ++asks, c.granted; }), c.agreed);
        QApplication::processEvents();
        EXPECT_EQ(asks, c.asks);
        EXPECT_EQ(dialogShown, c.dialog);
    }
}

TEST(MainFrame, InhibitorsFollowTheBusyStates) {
    kalvotest::InTempFolder folder;  // the view's first show looks for a trace file here
    Frame f;
    // The sequence repeats 10 to sync twice without a change, leaves the busy time at 30 and
    // enters it again at 1. busy() follows the state even where no bus can be reached.
    for (int state : {0, 1, 2, 5, 10, 10, 30, 1}) {
        f.shared.state = state;
        f.frame.SyncBusyState();
        EXPECT_EQ(f.frame.sessionGuard().busy(), state == 1 || state == 10) << state;
    }
}

}  // namespace
