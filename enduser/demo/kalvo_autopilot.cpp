// Kalvo clicking through its own wizard: the same application and engine as the program, with a
// driver that acts as a user would, through synthetic mouse and key events on the view. It picks
// a language, agrees to the licence, passes the warning and the instructions, watches the update
// and presses Continue on the end page. For the end-to-end test and the demo; the shipped program
// never contains it.
//
//   kalvo_autopilot [--shots DIR] [--pause-scale X] [--language ID] [Qt options]
#include <QApplication>
#include <QComboBox>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "autopilot_support.h"
#include "enduser/language.h"
#include "enduser/ui_shared.h"
#include "enduser/wizard_pages.h"
#include "kalvo_app.h"
#include "kalvo_dialogs.h"
#include "kalvo_view.h"
#include "linked_engine.h"
#include "main_frame.h"

using namespace enduser;

namespace {

using autopilot::Say;

constexpr int kPollMs = 50;
// No page change for this long is a hang.
constexpr int kWatchdogMs = 60000;
// The transfer page is pictured once this much has gone over.
constexpr int kTransferShotPercent = 30;

struct Options {
    QString shots;
    double pauseScale = 1.0;
    int language = 0;  // 0: the language the program starts with
};

const char kUsage[] =
    "usage: kalvo_autopilot [--shots DIR] [--pause-scale X] [--language ID]\n"
    "  --shots DIR       a picture of each page as it is reached, saved in DIR\n"
    "  --pause-scale X   the program's and the engine's fixed pauses are slept X times as long (0..1)\n"
    "  --language ID     the language chosen on the language page (130..159, 140 English)\n";

// Takes the autopilot's own options out of argv; the rest is the program's.
bool TakeOptions(int& argc, char** argv, Options& o) {
    std::vector<char*> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool ours = a == "--shots" || a == "--pause-scale" || a == "--language";
        if (!ours) {
            rest.push_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        char* end = nullptr;
        if (a == "--shots") {
            o.shots = QString::fromLocal8Bit(value);
        } else if (a == "--pause-scale") {
            if (!autopilot::Number(value, 0, 1, o.pauseScale)) return false;
        } else {
            o.language = static_cast<int>(std::strtol(value, &end, 10));
            if (end == value || *end != '\0' || !FindLanguage(o.language)) return false;
        }
    }
    autopilot::KeepProgramArguments(argc, argv, rest);
    return true;
}

QPoint Centre(ButtonId id) {
    const ButtonGeometry& g = Geometry(id);
    return QPoint((g.hitLeft + g.hitRight) / 2, (g.hitTop + g.hitBottom) / 2);
}

const char* PageName(int state) {
    switch (state) {
        case kStateCreate:
        case kStateInitialising: return "initialising";
        case kStateLanguage: return "language";
        case kStateWarning: return "warning";
        case kStateConnect: return "instructions";
        case kStateSearching: return "searching";
        case kStateFound: return "found";
        case kStateSameVersion: return "same_version";
        case kStateVersionChange: return "version_change";
        case kStateTransferring: return "transfer";
        case kStateEnd: return "end";
        default: return "unknown";
    }
}

class Autopilot : public QObject {
public:
    Autopilot(CKalvoApp& app, Options options)
        : QObject(&app),
          options_(std::move(options)),
          pictures_(options_.shots),
          frame_(app.frame()),
          view_(frame_->view()),
          shared_(app.shared()) {
        connect(&poll_, &QTimer::timeout, this, &Autopilot::Poll);
        poll_.start(kPollMs);
        watchdog_.setSingleShot(true);
        connect(&watchdog_, &QTimer::timeout, this, &Autopilot::Hung);
        watchdog_.start(kWatchdogMs);
    }

private:
    // The view has taken in what the engine threads did: on pages 2 and 30 their end message came,
    // which stops timer 1 (the end page may show while the engine still runs).
    bool Settled(int state) const {
        if (state == kStateLanguage || state == kStateEnd) return !view_->timerActive();
        return true;
    }

    void Poll() {
        const int state = shared_.state.load();
        if (state != seen_ && Settled(state)) {
            seen_ = state;
            watchdog_.start(kWatchdogMs);
            Say(QString("page %1 (%2)").arg(state).arg(PageName(state)));
            OnPage(state);
        }
        // The bar moves on timer ticks; the picture waits for it, so bar and percentage agree.
        if (state == kStateTransferring && !transferShot_ && view_->progressBar()->value() >= kTransferShotPercent) {
            transferShot_ = true;
            Shot(frame_, "10_transfer");
        }
    }

    void OnPage(int state) {
        switch (state) {
            case kStateLanguage:
                Shot(frame_, "02_language");
                ChooseLanguage();
                WhenModal([this](QWidget* modal) { Agree(modal); });
                Click(ButtonId::Single);  // the agreement dialog runs inside the release
                break;
            case kStateWarning:
                Shot(frame_, "03_warning");
                Key(Qt::Key_Tab);  // from Exit to Continue
                Key(Qt::Key_Return);
                break;
            case kStateConnect:
                Shot(frame_, "05_instructions");
                Click(ButtonId::Single);
                break;
            case kStateSearching: Shot(frame_, "06_searching"); break;
            case kStateFound: Shot(frame_, "07_found"); break;
            case kStateSameVersion:
                Shot(frame_, "08_same_version");
                Click(ButtonId::Left);  // install it again
                break;
            case kStateVersionChange: Shot(frame_, "09_version_change"); break;
            case kStateEnd:
                Shot(frame_, "30_end");
                Say("end page:");
                for (const PageText& line : BuildPage(shared_, view_->wizard().flags()).lines)
                    if (!line.text.empty()) std::printf("   | %s\n", line.text.c_str());
                Click(ButtonId::Single);
                break;
            default: break;
        }
    }

    void ChooseLanguage() {
        if (options_.language == 0) return;
        QComboBox* list = view_->languageList();
        for (int i = 0; i < list->count(); ++i) {
            const LanguageRow* row = MatchLanguage(list->itemText(i).toStdString());
            if (row && row->resourceId == options_.language) {
                list->setCurrentIndex(i);
                Say("language " + list->itemText(i));
                return;
            }
        }
        Say(QString("language %1 is not in the list").arg(options_.language));
    }

    // Runs action on the next modal window once it is up (the agreement dialog opens in a nested loop).
    void WhenModal(std::function<void(QWidget*)> action) {
        auto* wait = new QTimer(this);
        connect(wait, &QTimer::timeout, this, [wait, action] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible()) return;
            wait->deleteLater();
            wait->stop();
            action(modal);
        });
        wait->start(kPollMs);
    }

    void Agree(QWidget* modal) {
        auto* dialog = dynamic_cast<CDialogLic*>(modal);
        if (!dialog) {
            Say("a modal window that is not the agreement came; closing it");
            modal->close();
            return;
        }
        Shot(dialog, "02_agreement");
        const Box& hit = dialog->model().layout().agreeHit;
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint((hit.left + hit.right) / 2, (hit.top + hit.bottom) / 2));
        QTest::keyClick(dialog, Qt::Key_Return);
    }

    void Click(ButtonId id) {
        const QPoint at = Centre(id);
        QTest::mouseMove(view_, at);
        QTest::mousePress(view_, Qt::LeftButton, {}, at);
        QTest::mouseRelease(view_, Qt::LeftButton, {}, at);
    }

    // Keys reach the view through the frame's accelerators, which act in the active window.
    void Key(Qt::Key key) {
        frame_->activateWindow();
        QApplication::setActiveWindow(frame_);
        QTest::keyClick(view_, key);
    }

    void Shot(QWidget* widget, const QString& name) { pictures_.Save(*widget, name); }

    // A hang: say where, and end at once (an engine call may never return, so no clean exit).
    void Hung() {
        Say(QString("FAILED: no page change for %1 s; state %2, last page %3 (%4), progress %5 %")
                .arg(kWatchdogMs / 1000)
                .arg(shared_.state.load())
                .arg(seen_)
                .arg(PageName(seen_))
                .arg(double(shared_.progress.load())));
        std::fflush(nullptr);
        std::_Exit(3);
    }

    Options options_;
    autopilot::Pictures pictures_;
    CMainFrame* frame_;
    CKalvoView* view_;
    UiShared& shared_;
    QTimer poll_;
    QTimer watchdog_;
    int seen_ = -1;
    bool transferShot_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!TakeOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const autopilot::ScaledPauses pauses(options.pauseScale);
    LinkedEngine engine;
    KalvoHooks hooks;
    hooks.engine = &engine;
    hooks.started = [&options](CKalvoApp& app) { new Autopilot(app, options); };
    const int code = KalvoMain(argc, argv, hooks);
    Say(QString("the program ended with %1").arg(code));
    return code;
}
