/*
 * Gives widget tests two ways to drive the program: a frame in the test's own process, and a whole
 * copy controlled through standard input and output. In the first, the frame is shown, put into a
 * wizard state and clicked with synthetic mouse events, with modal dialogs answered from a timer.
 * In the second, KalvoMain runs with an engine that reports no phone, and a start hook turns input
 * and signals into one-word output lines.
 */
#include "kalvo_ui_test_util.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "enduser/skins.h"
#include "kalvo_app.h"
#include "kalvo_view.h"

namespace kalvotest {

namespace {
void Say(const char* word) {
    std::printf("%s\n", word);
    // Output to a pipe is block buffered, so without the flush a waiting parent process would not
    // see the word in time.
    std::fflush(stdout);
}

// An engine that finds no phone and says when it is shut down.
class AbsentEngine : public enduser::EngineApi {
public:
    void SetCallBack(enduser::EngineCallbackFn) override {}
    int Initialization(int) override { return -1; }
    int Update() override { return -1; }
    void BeforeExit() override { Say("engine shut down"); }
};
}  // namespace

int RunProgramCopy(int argc, char** argv) {
    // The hooks keep only a pointer to the engine; both live in this stack frame until KalvoMain
    // returns.
    AbsentEngine engine;
    KalvoHooks hooks;
    hooks.engine = &engine;
    hooks.started = [](CKalvoApp& app) {
        // The process outlives its frame, as a closing program may.
        app.setQuitOnLastWindowClosed(false);
        QObject::connect(&app.instance(), &enduser::SingleInstance::raiseRequested, [] { Say("raise"); });
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, [&app, input] {
            char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // A closed input stays readable, so the notifier would keep firing until the loop
                // ends.
                input->setEnabled(false);
                app.quit();
            } else if (std::string(buffer, static_cast<size_t>(n)).find("close") != std::string::npos) {
                Say(app.frame()->close() ? "closed" : "refused");
            }
        });
        Say("ready");
    };
    return KalvoMain(argc, argv, hooks);
}

InTempFolder::InTempFolder() {
    char* cwd = ::getcwd(nullptr, 0);
    previous_ = cwd ? cwd : "/";
    std::free(cwd);
    if (::chdir(dir_.path().c_str()) != 0) std::perror("chdir");
}

InTempFolder::~InTempFolder() {
    // Runs before dir_ is destroyed, so the process has already left the folder by then.
    if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
}

void OnNextModal(std::function<void(QWidget*)> action) {
    // The zero timer fires in whichever event loop runs next, including a dialog's own. Call this
    // before the step that opens the dialog, because that step blocks until the dialog closes.
    QTimer::singleShot(0, [action] { action(QApplication::activeModalWidget()); });
}

ShownFrame::ShownFrame(Look look) : look(look) {
    frame.ActivateFrame();
    frame.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&frame));
    // After the first show, which chose the language of the system.
    SetTexts(shared, look);
    view()->picture().LoadFromResource(enduser::kDefaultSkin);
}

void ShownFrame::Enter(int state) {
    // SyncPage comes second because the controls have to follow the new state.
    shared.state = state;
    view()->SyncPage();
}

void ClickButton(QWidget* view, enduser::ButtonId id) {
    const enduser::ButtonGeometry& g = enduser::Geometry(id);
    const QPoint at((g.hitLeft + g.hitRight) / 2, (g.hitTop + g.hitBottom) / 2);
    QTest::mousePress(view, Qt::LeftButton, {}, at);
    QTest::mouseRelease(view, Qt::LeftButton, {}, at);
}

}  // namespace kalvotest
