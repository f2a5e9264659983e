/*
 * Runs one copy of the program from start to exit code. InitInstance claims an instance slot,
 * gathers the slot's state, the switch, the paths, the version and the port source into one setup
 * record, and gives it to the dialog. The dialog lives inside InitInstance, so it is gone before
 * ExitInstance releases the slots it was given a pointer to.
 */
#include "quiltor_app.h"

#include <QDir>
#include <QLocale>
#include <QSessionManager>
#include <string>
#include <vector>

#include "close_signals.h"
#include "platform/version_info.h"
#include "quiltor_dlg.h"
#include "quiltor_pictures.h"
#include "quiltor_ports.h"

namespace {

// The program's own product version from the build's stamp.
void ReadVersion(QuiltorDialogSetup& setup) {
    platform::CVFXVersionData record;
    setup.versionRead = platform::CVFXVersionInfo(1200, 1033).GetVersionInfo(record, "");
    // Without a version record the three numbers stay as they were, and versionRead tells the
    // title so.
    if (!setup.versionRead) return;
    setup.versionMajor = record.productVersion[0];
    setup.versionMinor = record.productVersion[1];
    setup.versionBuild = record.productVersion[2];
}

}  // namespace

CQuiltorApp::CQuiltorApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("Quiltor");
    setWindowIcon(quiltor_pictures::ProgramIcon());
    // Mirrored under a right-to-left locale.
    setLayoutDirection(QLocale().textDirection());
}

CQuiltorApp::~CQuiltorApp() = default;

int CQuiltorApp::InitInstance(const QuiltorHooks& hooks) {
    // Taken before the dialog exists; it becomes the controller's work folder below.
    startDirectory_ = QDir::currentPath();
    slots_ = std::make_unique<quiltor::CInstanceSlots>();

    // The arguments Qt left: exactly one, a switch, selects it.
    std::vector<std::string> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdString());

    QuiltorDialogSetup setup;
    setup.engine = hooks.engine;
    setup.portSlots = slots_.get();
    // Declared before the dialog so that it outlives it: the setup holds only a pointer to the
    // port source.
    DiscoveryComPorts discovery;
    setup.ports = hooks.ports ? hooks.ports : &discovery;
    setup.options.commandSwitch = quiltor::ParseCommandSwitch(arguments);
    setup.options.workFolder = startDirectory_.toStdString();
    platform::GetModulePath(setup.options.ownProgramPath);
    setup.instanceNumber = slots_->GetInstanceNumber();
    setup.tooMany = slots_->IsTooMany();
    ReadVersion(setup);

    CQuiltorDlg dialog(std::move(setup));
    // A copy beyond the limit is not registered; its DoModal shows a message and returns at once.
    if (!slots_->IsTooMany()) slots_->RegisterWindow();
    // Log-off and the signals that end a program close the dialog as its close box does.
    CloseSignals closeSignals;
    connect(&closeSignals, &CloseSignals::closeRequested, &dialog, &CQuiltorDlg::RequestCloseWhenIdle);
#ifndef QT_NO_SESSIONMANAGER
    connect(this, &QGuiApplication::commitDataRequest, &dialog, [&dialog](QSessionManager&) { dialog.RequestCloseWhenIdle(); });
#endif
    if (hooks.started) hooks.started(dialog);
    return dialog.DoModal();
}

int CQuiltorApp::ExitInstance() {
    slots_.reset();
    return 0;
}

int QuiltorMain(int argc, char** argv, const QuiltorHooks& hooks, int* dialogResult) {
    CQuiltorApp app(argc, argv);
    const int result = app.InitInstance(hooks);
    if (dialogResult) *dialogResult = result;
    // The process exit code comes from ExitInstance and is 0 whatever the dialog returned; a
    // caller that needs the dialog's result must pass dialogResult.
    return app.ExitInstance();
}
