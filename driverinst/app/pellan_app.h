#pragma once
// The program: no main window; the main dialog does the whole run while it initialises and is never
// shown, and the process ends afterwards.
#include <QDialog>
#include <cstdio>
#include <string>
#include <vector>

namespace driverinst { class DriverStore; class PellanUi; }
namespace platform { class Settings; }

class CPellanDlg : public QDialog {
public:
    explicit CPellanDlg(QWidget* parent = nullptr);
    // The run: questions, removal, installation, final message; the device removal's lines go to
    // out. Returns the dialog's end code, 0.
    int OnInitDialog(const std::vector<std::string>& args, const std::string& ownDirectory,
                     driverinst::DriverStore& store, const platform::Settings& settings,
                     driverinst::PellanUi& ui, std::FILE* out = stdout);
    void ShowAbout();
};

// The program's main: Pellan's own command line (read before Qt takes its options out of argv, so
// a switch given after a Qt option stays a later argument), its own folder from the running
// executable, then the run. The exit code.
int PellanMain(int argc, char** argv);

class CPellanApp {
public:
    CPellanApp(std::vector<std::string> args, std::string ownDirectory);
    // Loads the settings, opens the driver store and runs the main dialog; the exit code.
    int InitInstance();

private:
    std::vector<std::string> args_;
    std::string ownDirectory_;
};
