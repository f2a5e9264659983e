/*
 * Starts and ends the program around a single-instance lock. KalvoMain builds the application,
 * InitInstance either wakes the copy already running or wires document, frame and engine threads
 * together, and ExitInstance runs the shutdown after the event loop.
 */
#include "kalvo_app.h"

#include <QSessionManager>

#include "kalvo_dialogs.h"
#include "kalvo_doc.h"
#include "kalvo_view.h"
#include "main_frame.h"
#include "paint_util.h"

namespace {
// How long a second copy tries to reach the first.
constexpr int kRaiseTimeoutMs = 2000;
}  // namespace

CKalvoApp::CKalvoApp(int& argc, char** argv, enduser::EngineApi* engine)
    : QApplication(argc, argv),
      engine_(engine),
      instance_(kInstanceLockName),
      engineExit_([engine] {
          if (engine) engine->BeforeExit();
      }) {
    setApplicationName("Kalvo");
    setWindowIcon(QIcon(enduser::KalvoIcon(32)));
}

CKalvoApp::~CKalvoApp() = default;

bool CKalvoApp::InitInstance() {
    if (otherInstance()) {
        instance_.RaiseOther(kRaiseTimeoutMs);
        return false;
    }
    document_ = std::make_unique<CKalvoDoc>();
    document_->OnNewDocument();
    frame_ = std::make_unique<CMainFrame>(shared_, document_.get());
    frame_->SetInstanceGuard(&instance_);
    connect(frame_.get(), &CMainFrame::helpRequested, this, &CKalvoApp::OnAppAbout);
    connect(&instance_, &enduser::SingleInstance::raiseRequested, frame_.get(), &CMainFrame::RaiseFromOtherInstance);
    // The frame decides whether the session may end and asks for interaction only if it needs it.
    // The lambda remembers whether that was granted, because release() is due only then.
    connect(this, &QGuiApplication::commitDataRequest, frame_.get(), [this](QSessionManager& manager) {
        bool interacting = false;
        const bool agreed = frame_->OnSessionEnd([&] { return interacting = manager.allowsInteraction(); });
        if (!agreed) manager.cancel();
        if (interacting) manager.release();
    });
    if (engine_) {
        glue_ = std::make_unique<enduser::EngineGlue>(shared_, *engine_, ThreadEndPosterFor(frame_->view()));
        frame_->view()->SetEngineGlue(glue_.get());
        // The exit step was built before these threads existed, so it learns of them here.
        engineExit_.SetWorkers(glue_.get());
    }
    // Listening starts after raiseRequested is connected, so no request arrives without a
    // receiver.
    instance_.Listen();
    frame_->view()->OnInitialUpdate();
    frame_->ActivateFrame();
    frame_->show();
    aboutBusy_ = false;
    return true;
}

int CKalvoApp::ExitInstance() {
    engineExit_.Run();
    return 0;
}

void CKalvoApp::OnAppAbout() {
    if (aboutBusy_) return;
    aboutBusy_ = true;
    CAboutDlg about(frame_.get());
    about.exec();
    aboutBusy_ = false;
}

int KalvoMain(int argc, char** argv, const KalvoHooks& hooks) {
    CKalvoApp app(argc, argv, hooks.engine);
    int code = 0;
    if (app.InitInstance()) {
        if (hooks.started) hooks.started(app);
        code = app.exec();
    }
    // Also runs for a second copy, which never entered the event loop.
    app.ExitInstance();
    return code;
}
