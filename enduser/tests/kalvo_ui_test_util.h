#pragma once
// Helpers of the widget tests: a working folder of their own, modal dialogs answered as they come,
// and a copy of the program in a child process.
#include <QWidget>
#include <functional>
#include <string>

#include "enduser/ui_shared.h"
#include "enduser/wizard_pages.h"
#include "kalvo_doc.h"
#include "kalvo_test_texts.h"
#include "main_frame.h"
#include "testsupport/test_env.h"

class CKalvoView;

namespace kalvotest {

inline constexpr char kChildSwitch[] = "--kalvo-child";
// The program with the stand-in languages; prints "ready" with its window up, "raise" for each
// raise request, "closed"/"refused" for a "close" line on its input, and ends at the input's end.
int RunProgramCopy(int argc, char** argv);

// The test runs in a fresh temporary folder (the trace file lives in the working folder).
class InTempFolder {
public:
    InTempFolder();
    ~InTempFolder();
    std::string trace() const { return dir_ / "VelmTest.txt"; }

private:
    testsupport::TempDir dir_;
    std::string previous_;
};

// Answers the next modal window once it shows: action gets it (nullptr when none came).
void OnNextModal(std::function<void(QWidget*)> action);

// A frame on the screen in the look's language, its view on the default skin. Timer 1 is not
// started: the test moves the wizard itself.
struct ShownFrame {
    explicit ShownFrame(Look look = Look::English);
    CKalvoView* view() const { return frame.view(); }
    // The wizard in this state, its controls and panes following.
    void Enter(int state);

    Look look;
    enduser::UiShared shared;
    CKalvoDoc document;
    CMainFrame frame{shared, &document};
};

// A press and a release in the middle of a painted button.
void ClickButton(QWidget* view, enduser::ButtonId id);

}  // namespace kalvotest
