// Shows Pellan at work: an emulated Windows driver store with the phone's old drivers, the real run
// with its Qt dialogs (the question answered by the demo: Remove and Install), the store after.
// With --shots DIR it also saves pictures of the dialogs left to right, right to left and with CJK text.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "driverinst/emulated_store.h"
#include "pellan_app.h"
#include "pellan_dialogs.h"
#include "platform/settings.h"
#include "qt_pellan_ui.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An emulated store holding what an old installation leaves: the maker's old driver file, an
// installed INF copy that names one of the phone's ids, files of the clean-up list, the phone
// plugged in and the chipset maker's device that is not, and things that are not ours.
bool MakeDemoStore(driverinst::EmulatedDriverStore& store) {
    if (!store.CreateFolders()) return false;
    const fs::path root = store.Root();
    fs::copy_file(PELLAN_DEMO_OLD_SYS, root / "System32/drivers/zusbser.sys");
    WriteText(root / "System32/drivers/qcusbser.sys", "old chipset driver\n");
    WriteText(root / "System32/drivers/cdmacm.sys", "older modem driver\n");
    WriteText(root / "System32/drivers/usbhub.sys", "not ours\n");
    WriteText(root / "Inf/qcusb.inf", "[Version]\nClass=USB\n");
    WriteText(root / "Inf/oem7.inf", "[Models]\n%Port%=Install,USB\\VID_FFF0&PID_0A01&MI_01\n");
    WriteText(root / "Inf/oem7.pnf", "compiled oem7\n");
    WriteText(root / "Inf/oem8.inf", "[Models]\n%Disk%=Install,USBSTOR\\Disk\n");
    WriteText(root / "Inf/oem8.pnf", "compiled oem8\n");
    return store.AddDevice({"USB\\VID_FFF0&PID_0A01&MI_01\\6&1A2B3C&0&0001",
                            {"USB\\VID_FFF0&PID_0A01&REV_0000&MI_01", "USB\\VID_FFF0&PID_0A01&MI_01"}, true}) &&
           store.AddDevice({"USB\\VID_05C6&PID_6000\\5&2B3C4D&0&2",
                            {"USB\\VID_05C6&PID_6000&REV_0000", "USB\\VID_05C6&PID_6000"}, false}) &&
           store.AddDevice({"USB\\ROOT_HUB30\\4&1F2E3D&0", {"USB\\ROOT_HUB30"}, true});
}

void Save(QWidget* widget, const QString& dir, const QString& name) {
    if (dir.isEmpty()) return;
    widget->grab().save(dir + "/" + name);
    std::printf("  (picture %s/%s)\n", qPrintable(dir), qPrintable(name));
}

// The Qt dialogs, with the user's part played by the demo: boxes are printed and accepted, the
// question is answered with Remove and Install.
class DemoUi : public QtPellanUi {
public:
    DemoUi(QWidget* owner, QString shots) : QtPellanUi(owner), shots_(std::move(shots)) {}
    Answer MessageBox(const std::string& text, const std::string& caption, Icon, Buttons buttons) override {
        std::printf("  [message box \"%s\"] %s\n", caption.c_str(), text.c_str());
        return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
    }
    int RunScenario(const std::string& oldVersion, const std::string& newVersion) override {
        CScenarioDlg dialog(QString::fromStdString(oldVersion), QString::fromStdString(newVersion));
        QTimer::singleShot(100, &dialog, [&] {
            Save(&dialog, shots_, "run_scenario.png");
            dialog.removeBox()->setChecked(true);
            dialog.installBox()->setChecked(true);
            std::printf("  [USB Driver] old version \"%s\", new version \"%s\": Remove and Install ticked, OK\n",
                        oldVersion.c_str(), newVersion.c_str());
            dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        return dialog.exec();
    }
    std::string SetStatus(const std::string& text) override {
        // The search sets the same text once per hardware id: show it once.
        if (text != lastShown_) std::printf("  [status] %s\n", text.c_str());
        lastShown_ = text;
        std::string previous = QtPellanUi::SetStatus(text);
        if (text == "Installing zmdm.inf ...") Save(StatusDialog(), shots_, "run_status.png");
        return previous;
    }

private:
    QString shots_;
    std::string lastShown_;
};

int RunDemo(const QString& shots) {
    char pattern[] = "/tmp/pellan-demo.XXXXXX";
    if (!::mkdtemp(pattern)) return std::perror("mkdtemp"), 1;
    driverinst::EmulatedDriverStore store((fs::path(pattern) / "Windows").string());
    if (!MakeDemoStore(store)) return std::fprintf(stderr, "pellan_demo: the demo store cannot be made\n"), 1;
    const platform::Settings settings = platform::Settings::Load();

    std::printf("Driver store before (%s):\n%s", store.Describe().c_str(), store.DumpStore().c_str());
    std::printf("\nPellan runs from %s:\n", PELLAN_DATA_DIR);
    CPellanDlg dialog;
    DemoUi ui(&dialog, shots);
    // The device removal compares every id of every device on standard output; show its finds only.
    std::FILE* removalLines = std::tmpfile();
    if (!removalLines) return std::perror("tmpfile"), 1;
    dialog.OnInitDialog({std::string(PELLAN_DATA_DIR) + "/Pellan"}, PELLAN_DATA_DIR, store, settings, ui,
                        removalLines);
    std::rewind(removalLines);
    std::printf("\nDevices removed (from the run's standard output):\n");
    for (char line[1024]; std::fgets(line, sizeof line, removalLines);) {
        if (std::strncmp(line, "Compare device ID", 17) != 0) std::printf("  %s", line);
    }
    std::fclose(removalLines);
    std::printf("\nDriver store after:\n%s", store.DumpStore().c_str());
    fs::remove_all(pattern);
    return 0;
}

// The three dialogs in one look: left to right, right to left, and with CJK text in them.
void TakeShots(const QString& dir) {
    struct Look { const char* name; Qt::LayoutDirection direction; QString oldVersion, newVersion, status; };
    const Look looks[] = {
        {"ltr", Qt::LeftToRight, "1.2.0.0", "2.0.1.0", "Finding other realated inf files ..."},
        {"rtl", Qt::RightToLeft, "1.2.0.0", "2.0.1.0", "Found (oem7.inf)"},
        {"cjk", Qt::LeftToRight, QString::fromUtf8("1.2.0.0（旧版驱动程序）"),
         QString::fromUtf8("2.0.1.0（新版驱动程序）"), QString::fromUtf8("Found (手机驱动程序.inf)")},
    };
    for (const Look& look : looks) {
        QApplication::setLayoutDirection(look.direction);
        CScenarioDlg scenario(look.oldVersion, look.newVersion);
        CStatusDlg status;
        CAboutDlg about;
        status.SetStatus(look.status);
        for (auto [widget, kind] : {std::pair<QWidget*, const char*>{&scenario, "scenario"}, {&status, "status"},
                                    {&about, "about"}}) {
            widget->show();
            QApplication::processEvents();
            Save(widget, dir, QString("%1_%2.png").arg(kind, look.name));
            widget->hide();
        }
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QString shots;
    const QStringList args = application.arguments();
    if (args.size() == 3 && args[1] == "--shots") {
        shots = args[2];
        QDir().mkpath(shots);
    } else if (args.size() != 1) {
        std::fprintf(stderr, "usage: pellan_demo [--shots FOLDER]\n");
        return 2;
    }
    const int result = RunDemo(shots);
    if (result == 0 && !shots.isEmpty()) {
        std::printf("\nPictures of the dialogs:\n");
        TakeShots(shots);
    }
    return result;
}
