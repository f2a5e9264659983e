// The Pellan program from its main, on the offscreen platform: what its command line makes it ask.
// Each modal window the run opens is written down and closed as with Escape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>

#include "pellan_app.h"
#include "pellan_dialogs.h"
#include "testsupport/test_env.h"

namespace {

std::vector<std::string> g_modals;

void CloseEachModal() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        auto* dialog = qobject_cast<QDialog*>(modal);
        const bool scenario = dynamic_cast<CScenarioDlg*>(modal) != nullptr;
        auto* box = qobject_cast<QMessageBox*>(modal);
        g_modals.push_back(scenario ? "scenario" : box ? "box " + box->text().toStdString() : "other");
        if (dialog) dialog->reject();
    });
    timer->start(10);
}
Q_COREAPP_STARTUP_FUNCTION(CloseEachModal)

// One program run per process: Qt's application object is made once here.
TEST(PellanMain, ASwitchAfterAQtOptionIsALaterArgument) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "settings.ini",
                           "[driverstore]\nkind = emulated\nroot = " + (dir / "Windows") + "\n");
    ::setenv("PHONEUPD_SETTINGS", (dir / "settings.ini").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char program[] = "Pellan", qtOption[] = "-reverse", uninstall[] = "/Uninstall";
    char* argv[] = {program, qtOption, uninstall, nullptr};
    EXPECT_EQ(PellanMain(3, argv), 0);
    // The first argument is "-reverse", so the question dialog comes, not the removal question.
    EXPECT_EQ(g_modals, std::vector<std::string>{"scenario"});
}

}  // namespace
