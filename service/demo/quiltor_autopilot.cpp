// Quiltor with a driver that acts as a user would: it may type a COM number into the combo, watches
// the dialog, keeps pictures of it while "Updating..." shows and once "Done, you can disconnect
// phone" shows, and may press Close after the first successful update. Every title, status text and
// list line is printed as it comes. For the end-to-end tests and the demo; the shipped program never
// contains it.
//
//   quiltor_autopilot [--shots DIR] [--pause-scale X] [--com N] [--exit-after-update] [--locale NAME]
//                     [--timeout S] [the program's command line, e.g. -AUTODOWNLOAD]
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "autopilot_support.h"
#include "dlg_is_lqt.h"
#include "linked_service_engine.h"
#include "quiltor_app.h"
#include "quiltor_dlg.h"

namespace {

using autopilot::Number;
using autopilot::Say;

constexpr int kPollMs = 50;
constexpr char kUpdating[] = "Updating...";
constexpr char kDone[] = "Done, you can disconnect phone";
// The picture during the update waits for this much of the bar, or for the update's end.
constexpr int kUpdatingShotPercent = 30;

struct Options {
    QString shots;
    double pauseScale = 1.0;
    int com = 0;
    bool exitAfterUpdate = false;
    QString locale;
    int timeoutSeconds = 0;
};

const char kUsage[] =
    "usage: quiltor_autopilot [--shots DIR] [--pause-scale X] [--com N] [--exit-after-update] [--locale NAME]\n"
    "                         [--timeout S] [the program's command line]\n"
    "  --shots DIR          pictures of the dialog during and after the update, saved in DIR\n"
    "  --pause-scale X      the program's and the engine's fixed pauses are slept X times as long (0..1)\n"
    "  --com N              types the COM number N (1..99) into the combo before the first poll\n"
    "  --exit-after-update  presses Close after the first successful update\n"
    "  --locale NAME        the locale the dialog follows (its writing direction), e.g. he_IL\n"
    "  --timeout S          fails (exit code 3) when the dialog has not ended after S seconds\n";

// Takes the autopilot's own options from the front of argv; the rest is the program's.
bool TakeOptions(int& argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--exit-after-update") {
            o.exitAfterUpdate = true;
            continue;
        }
        const bool withValue = a == "--shots" || a == "--pause-scale" || a == "--com" || a == "--locale" || a == "--timeout";
        if (!withValue) break;
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        double number = 0;
        if (a == "--shots") {
            o.shots = QString::fromLocal8Bit(value);
        } else if (a == "--locale") {
            o.locale = QString::fromLocal8Bit(value);
        } else if (a == "--pause-scale") {
            if (!Number(value, 0, 1, o.pauseScale)) return false;
        } else if (a == "--com") {
            if (!Number(value, 1, 99, number) || number != static_cast<int>(number)) return false;
            o.com = static_cast<int>(number);
        } else {
            if (!Number(value, 1, 3600, number)) return false;
            o.timeoutSeconds = static_cast<int>(number);
        }
    }
    autopilot::KeepProgramArguments(argc, argv, std::vector<char*>(argv + i, argv + argc));
    return true;
}

const char* ImageName(const QListWidgetItem* item) {
    switch (item->data(kLineImageRole).toInt()) {
        case 1: return "warning";
        case 2: return "error";
        default: return "info";
    }
}

class Autopilot : public QObject {
public:
    Autopilot(CQuiltorDlg& dialog, const Options& options)
        : QObject(&dialog), dialog_(dialog), options_(options), pictures_(options.shots) {
        connect(&poll_, &QTimer::timeout, this, &Autopilot::Poll);
        poll_.start(kPollMs);
        // The bar moves quickly: its picture is taken as it passes the mark.
        connect(dialog_.progressBar(), &QProgressBar::valueChanged, this, &Autopilot::ShotWhileUpdating);
        // Typed before the dialog's first poll, which takes the combo's text.
        if (options_.com > 0) {
            QLineEdit* edit = dialog_.comCombo()->lineEdit();
            edit->selectAll();
            QTest::keyClicks(edit, QString::number(options_.com));
            Say("typed COM " + edit->text());
        }
    }

private:
    void Poll() {
        if (dialog_.windowTitle() != title_) {
            title_ = dialog_.windowTitle();
            Say("title " + title_);
        }
        QListWidget* list = dialog_.resultList();
        for (; lines_ < list->count(); ++lines_) {
            const QListWidgetItem* item = list->item(lines_);
            Say(QString("line %1: %2").arg(ImageName(item), item->text()));
        }
        const QString status = dialog_.StatusText();
        if (status != status_) {
            status_ = status;
            Say("status " + status);
        }
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &dialog_) Answer(modal);
        ShotWhileUpdating();
        // Done once the controls are back.
        if (status == kDone && dialog_.closeButton()->isEnabled() && !doneSeen_) {
            doneSeen_ = true;
            Shot("2_done");
            if (options_.exitAfterUpdate) {
                Say("pressing Close");
                QTest::mouseClick(dialog_.closeButton(), Qt::LeftButton);
            }
        }
    }

    void ShotWhileUpdating() {
        if (updatingShot_ || dialog_.StatusText() != kUpdating) return;
        if (linesAtUpdate_ < 0) linesAtUpdate_ = dialog_.resultList()->count();
        if (dialog_.progressBar()->value() < kUpdatingShotPercent && dialog_.resultList()->count() < linesAtUpdate_ + 3)
            return;
        updatingShot_ = true;
        Shot("1_updating");
    }

    // A box or question that came up: said, pictured, and answered as the default answer would be.
    void Answer(QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
            Say(QString("message box \"%1\": %2").arg(box->windowTitle(), box->text()));
            Shot("message_box", box);
            QTest::keyClick(box, Qt::Key_Return);
        } else if (auto* question = qobject_cast<CDlgIsLQT*>(modal); question && question->isVisible()) {
            Say("question \"" + question->windowTitle() + "\": answered NO");
            question->reject();
        }
    }

    void Shot(const QString& name, QWidget* widget = nullptr) { pictures_.Save(widget ? *widget : dialog_, name); }

    CQuiltorDlg& dialog_;
    Options options_;
    autopilot::Pictures pictures_;
    QTimer poll_;
    QString title_, status_;
    int lines_ = 0;
    int linesAtUpdate_ = -1;  // the list's length when "Updating..." first showed
    bool updatingShot_ = false;
    bool doneSeen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!TakeOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!options.locale.isEmpty()) QLocale::setDefault(QLocale(options.locale));
    const autopilot::ScaledPauses pauses(options.pauseScale);
    LinkedServiceEngine engine;
    QuiltorHooks hooks;
    hooks.engine = &engine;
    hooks.started = [&options](CQuiltorDlg& dialog) {
        new Autopilot(dialog, options);
        if (options.timeoutSeconds > 0) {
            // A hang fails at once: an engine call may never return, so there is no clean exit.
            QTimer::singleShot(options.timeoutSeconds * 1000, [seconds = options.timeoutSeconds] {
                Say(QString("FAILED: the dialog has not ended after %1 s").arg(seconds));
                std::fflush(nullptr);
                std::_Exit(3);
            });
        }
    };
    int result = 0;
    const int code = QuiltorMain(argc, argv, hooks, &result);
    Say(QString("the dialog ended with %1").arg(result));
    return code;
}
