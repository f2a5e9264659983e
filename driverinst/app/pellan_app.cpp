/*
 * Gathers what the run needs, in a fixed order: arguments, Qt application, own folder, settings,
 * driver store, dialog, user interface. PellanMain hands the first part to CPellanApp, whose
 * InitInstance does the rest and passes store and interface to RunPellan. A failure before the run
 * shows a warning box and gives exit code 1.
 */
#include "pellan_app.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <filesystem>

#include "driverinst/driver_store.h"
#include "driverinst/pellan_run.h"
#include "pellan_dialogs.h"
#include "platform/settings.h"
#include "platform/version_info.h"
#include "qt_pellan_ui.h"

CPellanDlg::CPellanDlg(QWidget* parent) : QDialog(parent) { setWindowTitle(driverinst::kPellanTitle); }

int CPellanDlg::OnInitDialog(const std::vector<std::string>& args, const std::string& ownDirectory,
                             driverinst::DriverStore& store, const platform::Settings& settings,
                             driverinst::PellanUi& ui, std::FILE* out) {
    // Nothing from RunPellan reaches the exit code, so 0 says that the run took place, not how it
    // ended.
    driverinst::RunPellan(args, ownDirectory, store, settings, ui, out);
    return 0;
}

void CPellanDlg::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
}

CPellanApp::CPellanApp(std::vector<std::string> args, std::string ownDirectory)
    : args_(std::move(args)), ownDirectory_(std::move(ownDirectory)) {}

int CPellanApp::InitInstance() {
    auto fail = [](const std::string& text) {
        QMessageBox::warning(nullptr, driverinst::kPellanTitle, QString::fromStdString(text));
        return 1;
    };
    std::string error;
    const platform::Settings settings = platform::Settings::Load(&error);
    if (!error.empty()) return fail("The settings cannot be read: " + error);
    auto store = driverinst::OpenDriverStore(settings, error);
    if (!store) return fail("The driver store cannot be opened: " + error);

    // The dialog is declared before ui so that it is destroyed after it: the status window is a Qt
    // child of the dialog but is owned by ui, and the reverse order would delete it twice.
    CPellanDlg dialog;
    QtPellanUi ui(&dialog);
    return dialog.OnInitDialog(args_, ownDirectory_, *store, settings, ui);
}

int PellanMain(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    QApplication application(argc, argv);
    application.setApplicationName(driverinst::kPellanTitle);
    // The own folder comes from the running executable, never from argv[0], which the caller
    // controls; when it cannot be read the run stops with its "Cannot change to directory" box.
    std::string self;
    const std::string ownDirectory =
        platform::GetModulePath(self) ? std::filesystem::path(self).parent_path().string() : std::string();
    CPellanApp app(std::move(args), ownDirectory);
    return app.InitInstance();
}
