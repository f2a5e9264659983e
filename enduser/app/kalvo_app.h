#pragma once
// The application: one copy per user, the frame with its empty document and the view, the engine
// threads, the about box on F1, and at exit the engine shut down only after its threads have stopped.
#include <QApplication>
#include <functional>
#include <memory>

#include "enduser/engine_glue.h"
#include "enduser/exit_seam.h"
#include "enduser/ui_shared.h"
#include "single_instance.h"

class CKalvoDoc;
class CMainFrame;

inline constexpr char kInstanceLockName[] = "K27";

class CKalvoApp : public QApplication {
    Q_OBJECT

public:
    // Takes the single-instance lock, or learns that another copy holds it. Without an engine no
    // engine thread starts (and nothing is shut down at exit).
    CKalvoApp(int& argc, char** argv, enduser::EngineApi* engine);
    ~CKalvoApp() override;

    // Another copy running: asks it to come to the front and returns false without a window.
    // Otherwise builds the frame and the engine glue, shows the frame and returns true.
    bool InitInstance();
    // Stops the engine threads, waits for them and shuts the engine down.
    int ExitInstance();
    // The about box, unless it is already open.
    void OnAppAbout();

    bool otherInstance() const { return instance_.otherInstance(); }
    CMainFrame* frame() const { return frame_.get(); }
    enduser::UiShared& shared() { return shared_; }
    enduser::SingleInstance& instance() { return instance_; }

private:
    bool aboutBusy_ = false;
    enduser::EngineApi* engine_;
    enduser::UiShared shared_;
    enduser::SingleInstance instance_;
    enduser::EngineExit engineExit_;
    std::unique_ptr<CKalvoDoc> document_;
    std::unique_ptr<CMainFrame> frame_;
    // Last, so that it goes first: its threads are joined before the view they post to goes.
    std::unique_ptr<enduser::EngineGlue> glue_;
};

struct KalvoHooks {
    enduser::EngineApi* engine = nullptr;      // the Engine_ functions in the program
    std::function<void(CKalvoApp&)> started;   // after the window is up
};

// The program: the exit code (0 also when another copy was asked to come to the front).
int KalvoMain(int argc, char** argv, const KalvoHooks& hooks);
