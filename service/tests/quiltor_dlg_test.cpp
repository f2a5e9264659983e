// The update dialog on the offscreen platform with a scripted engine: its calls run on the
// controller's workers, as the real engine's do, and the dialog shows what they report only on its
// own thread. The IMEI question is answered through its widgets; closes during an update wait.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "close_signals.h"
#include "color_label.h"
#include "dlg_is_lqt.h"
#include "platform/clock.h"
#include "quiltor/color_word.h"
#include "quiltor_dlg.h"
#include "testsupport/test_env.h"

namespace {

using quiltor::LineImage;

// Upper bound for a wait that runs the event loop, in milliseconds. QTest::qWaitFor returns as
// soon as its condition holds, so a passing test does not spend this time; it is the delay before
// a stuck test fails.
constexpr int kWaitMs = 10000;

// Opened once; waits return at once afterwards.
class Gate {
public:
    // The flag changes under the mutex that Wait holds while it tests it, so an opening that falls
    // between that test and the sleep is not lost.
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Blocks without a timeout and without running Qt events. The predicate covers spurious
    // wake-ups and an Open that came first.
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }
    // Lets the dialog's thread ask without blocking, so that it can keep its event loop running
    // inside QTest::qWaitFor.
    bool IsOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct Report {
    int code;
    std::string text;
};

// The engine as the dialog calls it, scripted by each test; the scripts run on the worker that made
// the call and report through the callback the dialog registered.
class ScriptedEngine : public quiltor::ServiceEngineApi {
public:
    ~ScriptedEngine() override = default;
    void SetCallBack(quiltor::EngineCallbackFn fn) override { callback_ = fn; }
    int Initialization(int port) override {
        Called();
        {
            // The lock ends before the script runs. A script may wait on a gate for long, and
            // Ports() on the test's thread must not hang behind it.
            std::lock_guard lock(mutex_);
            ports_.push_back(port);
        }
        return onInitialization();
    }
    int Update() override {
        Called();
        const int result = onUpdate();
        // Counted after the script has returned, so updates == 1 means that the update has ended
        // and what its script wrote can be read. While a script is held at a gate the count is
        // still 0.
        ++updates;
        return result;
    }
    void BeforeExit() override {
        Called();
        ++beforeExits;
    }

    // Runs the callback on the calling thread and hands over the pointer itself, so a script can
    // pass its own buffer and look in it afterwards. The callback must have been registered first.
    void Tell(int progress, int code, const char* text) const { callback_(progress, code, text); }
    void Tell(const std::vector<Report>& reports) const {
        int progress = 0;
        // Progress rises by 5 before each report: two reports carry 5 and 10. CallbackToWidgets
        // derives the expected bar value from this step.
        for (const Report& r : reports) Tell(progress += 5, r.code, r.text.c_str());
    }
    std::vector<int> Ports() {
        std::lock_guard lock(mutex_);
        return ports_;
    }

    // The tests that press "Update" return 0 here, which gets the button enabled. With -1 it stays
    // disabled and the dialog goes on polling.
    std::function<int()> onInitialization = [] { return -1; };
    std::function<int()> onUpdate = [] { return 0; };
    std::atomic<int> updates{0};
    std::atomic<int> beforeExits{0};
    std::atomic<bool> calledOnDialogThread{false};
    bool callbackSet() const { return callback_ != nullptr; }

private:
    // Marks a call made on the thread that built this object, so the engine has to be constructed
    // on the dialog's thread. The flag is not reset: one wrong call is still seen at the end of
    // the test.
    void Called() {
        if (std::this_thread::get_id() == dialogThread_) calledOnDialogThread = true;
    }
    const std::thread::id dialogThread_ = std::this_thread::get_id();
    quiltor::EngineCallbackFn callback_ = nullptr;
    std::mutex mutex_;
    std::vector<int> ports_;
};

class FakePorts : public quiltor::ComPortSource {
public:
    std::vector<int> ListPhonePorts() override { return list; }
    std::vector<int> list;
};

class FakeSlots : public quiltor::PortSlots {
public:
    void SetPort(uint32_t p) override { port = p; }
    bool HasPortClash() const override { return false; }
    std::atomic<uint32_t> port{0};
};

// The test's folder as the current directory while it runs.
class InFolder {
public:
    // The current directory belongs to the whole process, so the old one is saved before the
    // change and put back on destruction. Meanwhile names without a folder resolve inside the
    // given one.
    explicit InFolder(const std::string& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

struct DialogRig {
    testsupport::TestEnv env;
    // Declared after env, whose path it needs; members are destroyed in reverse, so the process
    // leaves the folder before env goes.
    InFolder here{env.dir().path()};
    platform::RecordingSleeper pauses;
    ScriptedEngine engine;
    FakePorts ports;
    FakeSlots portSlots;
    std::unique_ptr<CQuiltorDlg> dialog;
    int result = -1;
    std::vector<Gate*> gates;  // opened before the dialog goes, so no worker is left waiting

    explicit DialogRig(bool tooMany = false) {
        // The sleeper is set for the whole process and before the dialog exists, so that pauses
        // made from the start are recorded in this rig.
        platform::SetSleeper(&pauses);
        QuiltorDialogSetup setup;
        // The setup receives plain pointers to the rig's own members, which therefore have to
        // outlive the dialog.
        setup.engine = &engine;
        setup.portSlots = &portSlots;
        setup.ports = &ports;
        setup.options.workFolder = env.dir().path();
        setup.instanceNumber = tooMany ? 0 : 1;
        setup.tooMany = tooMany;
        dialog = std::make_unique<CQuiltorDlg>(std::move(setup));
        // result stays -1 until the dialog finishes, which lets the tests tell "still open" from
        // any result code of 0 or more. The lambda keeps this rig's address, so a rig must stay
        // where it was built.
        QObject::connect(dialog.get(), &QDialog::finished, [this](int r) { result = r; });
    }
    ~DialogRig() {
        for (Gate* gate : gates) gate->Open();
        // Tests that leave the dialog open get it closed here. One that has finished, or was not
        // shown, is skipped, as waiting for its finished signal would run into the time limit.
        if (result < 0 && dialog->isVisible()) {
            dialog->controller().RequestClose(quiltor::QuiltorController::CloseKind::Escape);
            EXPECT_TRUE(QTest::qWaitFor([this] { return result >= 0; }, kWaitMs));
        }
        // The dialog goes first, while the engine, the ports and the recording sleeper still
        // exist; the sleeper is taken away after that.
        dialog.reset();
        platform::SetSleeper(nullptr);
    }
    // Starts the controller by hand instead of through DoModal, which would block in its own event
    // loop. The test keeps control and decides when events run.
    void Start() {
        dialog->show();
        dialog->controller().OnInitDialog();
    }
    QString Status() const { return dialog->StatusText(); }
    QColor StatusColour() const { return dialog->statusLabel()->PaintedTextColor(); }
    // The phone answered the poll: "Update" can be pressed.
    bool WaitForUpdateEnabled() const {
        return QTest::qWaitFor([this] { return dialog->updateButton()->isEnabled(); }, kWaitMs);
    }
};

// Red is in the lowest byte of the word, then green, then blue: 0x00FF8040 gives red 0x40 (64),
// green 0x80 (128) and blue 0xFF (255).
QColor Rgb(uint32_t word) { return QColor(word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF); }

struct CallbackCase {
    const char* name;
    std::vector<Report> reports;
    int lines;  // the lines the reports add: some codes add none
    const char* lastLine;
    LineImage image;
    const char* status;
    uint32_t colour;
    int pictureId;
    const char* comText;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct. The other PrintTo functions serve the same end.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class CallbackToWidgets : public testing::TestWithParam<CallbackCase> {};

// The reports come on the poll worker while the dialog's thread is held: nothing changes on screen
// until that thread takes the queued changes in.
TEST_P(CallbackToWidgets, ShownOnTheDialogsThreadOnly) {
    const CallbackCase& c = GetParam();
    DialogRig rig;
    Gate go, told;
    rig.gates = {&go, &told};
    rig.engine.onInitialization = [&] {
        // Holds the worker until Start has returned, so no report can be taken in by events that
        // run during the start.
        go.Wait();
        rig.engine.Tell(c.reports);
        told.Open();
        return -1;
    };
    rig.Start();
    go.Open();
    // A blocking wait, on purpose: QTest::qWaitFor would run the event loop and take in the queued
    // changes. Once it returns, the reports have been made, yet the widgets must still show their
    // first state.
    told.Wait();
    EXPECT_EQ(rig.dialog->resultList()->count(), 0);
    EXPECT_EQ(rig.Status(), "");
    EXPECT_EQ(rig.dialog->comCombo()->currentText(), "");
    EXPECT_EQ(rig.dialog->pictureId(), 149);

    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.dialog->resultList()->count() == c.lines; }, kWaitMs));
    // The line count can be reached while later changes are still queued, such as status or
    // progress. One more round takes them in, and counting again catches a surplus line.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.dialog->resultList()->count(), c.lines);
    const QListWidgetItem* last = rig.dialog->resultList()->item(rig.dialog->resultList()->count() - 1);
    EXPECT_EQ(last->text(), QString::fromUtf8(c.lastLine));
    EXPECT_EQ(last->data(kLineImageRole).toInt(), int(c.image));
    EXPECT_FALSE(last->icon().isNull());
    EXPECT_EQ(rig.Status(), c.status);
    EXPECT_EQ(rig.StatusColour(), Rgb(c.colour));
    EXPECT_EQ(rig.dialog->pictureId(), c.pictureId);
    EXPECT_EQ(rig.dialog->comCombo()->currentText(), c.comText);
    EXPECT_EQ(rig.dialog->progressBar()->value(), int(c.reports.size()) * 5);
    EXPECT_FALSE(rig.dialog->updateButton()->isEnabled());
    EXPECT_FALSE(rig.engine.calledOnDialogThread);
}

// The first case has two reports but one line, as 909 adds none. 801 changes both the status text
// and its colour, while 808 turns the colour red and leaves "Connecting..." in place. 802 changes
// neither and differs by the line's image. The last case checks that multi-byte UTF-8 text arrives
// whole behind its prefix. The function at the end names the tests, so case names must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, CallbackToWidgets,
    testing::Values(
        CallbackCase{"HardwareModel", {{909, "2.0.6.0"}, {903, "RT40"}}, 1, "Your phone HW ver.: RT40",
                     LineImage::Information, "Connecting...", quiltor::kPurple, 161, ""},
        CallbackCase{"PortFound", {{910, "Initialization ..."}, {7, "Phone connected on port: 7"}}, 2,
                     "Phone connected on port: 7", LineImage::Information, "Connecting...", quiltor::kPurple, 149, "7"},
        CallbackCase{"Disconnected", {{801, "Phone disconnected"}}, 1, "Phone disconnected", LineImage::Error,
                     "Disconnected", quiltor::kRed, 149, ""},
        CallbackCase{"ErrorKeepsNoText808", {{910, "Initialization ..."}, {808, "Bad answer"}}, 2, "Bad answer",
                     LineImage::Error, "Connecting...", quiltor::kRed, 149, ""},
        CallbackCase{"Warning", {{802, "The phone's software is newer"}}, 1, "The phone's software is newer",
                     LineImage::Warning, "Connecting...", quiltor::kPurple, 149, ""},
        CallbackCase{"CjkCustomisation", {{907, "\xE6\xB5\x8B\xE8\xAF\x95\xE7\x89\x88"}}, 1,
                     "Your phone customization ver.: \xE6\xB5\x8B\xE8\xAF\x95\xE7\x89\x88", LineImage::Information,
                     "Connecting...", quiltor::kPurple, 149, ""}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

// Acts on each modal window as it comes up, until the test ends.
class ModalAnswerer : public QObject {
public:
    explicit ModalAnswerer(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
        // A modal window blocks the code that opened it in a nested event loop, where timers still
        // fire. Polling from a timer is how the test reaches such a window at all.
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible() && modal != last_) {
                // Remembered before the answer runs, because the answer may process events and let
                // the timer fire again; the same window would then be answered twice.
                last_ = modal;
                answer_(modal);
            }
        });
        timer_.start(10);
    }

private:
    std::function<void(QWidget*)> answer_;
    QTimer timer_;
    QWidget* last_ = nullptr;
};

// Compares the whole text, including any "&" that marks a shortcut, and returns the first match or
// null when there is none.
QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
    for (QPushButton* button : parent->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

struct QuestionCase {
    const char* name;
    bool yes;
    const char* typedName;  // null: the file dialog is cancelled
    const char* answerName;  // the answer as a name in the current folder; null: empty
};

void PrintTo(const QuestionCase& c, std::ostream* os) { *os << c.name; }

class ImeiQuestion : public testing::TestWithParam<QuestionCase> {};

TEST_P(ImeiQuestion, TheAnswerReachesTheEnginesBuffer) {
    const QuestionCase& c = GetParam();
    DialogRig rig;
    // A start value that no answer can equal: it tells a script that did not get this far from an
    // answer that is empty.
    std::string answer = "untouched";
    rig.engine.onInitialization = [] { return 0; };
    rig.engine.onUpdate = [&] {
        // The buffer goes in with a file pattern and is read again right after the call. The
        // report therefore has to block the worker until the user has answered; if it returned
        // early, answer would be "*.brt".
        char buffer[1024] = "*.brt";
        rig.engine.Tell(40, 980, buffer);
        answer = buffer;
        return 0;
    };
    QString fileDialogTitle;
    // Serves both windows in turn: "YES" in the question leads to the file dialog, which comes up
    // as a new modal window. After "NO" no file dialog is expected.
    ModalAnswerer answerer([&](QWidget* modal) {
        if (qobject_cast<CDlgIsLQT*>(modal)) {
            QTest::mouseClick(ButtonNamed(modal, c.yes ? "YES" : "NO"), Qt::LeftButton);
        } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            fileDialogTitle = files->windowTitle();
            if (!c.typedName) {
                files->reject();
                return;
            }
            // This is the object name of the line edit inside Qt's own file dialog. A native
            // dialog of the platform would have no such child, and the check below would fail.
            auto* edit = files->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            QTest::keyClicks(edit, c.typedName);
            QTest::keyClick(edit, Qt::Key_Return);
        }
    });
    rig.Start();
    ASSERT_TRUE(rig.WaitForUpdateEnabled());
    QTest::mouseClick(rig.dialog->updateButton(), Qt::LeftButton);
    // Both conditions are needed: updates rises on the worker, and the close button shows that the
    // dialog has taken in the end of the update. answer is written before updates rises, so
    // reading it below does not race with the worker.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine.updates == 1 && rig.dialog->closeButton()->isEnabled(); }, kWaitMs));

    // The expected answer is an absolute path. "imei_backup" gains ".brt", "imei_backup.bak" keeps
    // its own extension, and both a cancelled file dialog and "NO" give an empty text.
    EXPECT_EQ(answer, c.answerName ? QDir::current().absoluteFilePath(c.answerName).toStdString() : "");
    if (c.yes) {
        EXPECT_EQ(fileDialogTitle, "Browse for BRT file with your IMEI");
        EXPECT_EQ(rig.pauses.total, platform::Millis(200));
    }
    EXPECT_FALSE(rig.engine.calledOnDialogThread);
}

INSTANTIATE_TEST_SUITE_P(Answers, ImeiQuestion,
                         testing::Values(QuestionCase{"YesAndANameWithoutExtension", true, "imei_backup", "imei_backup.brt"},
                                         QuestionCase{"YesAndANameWithAnExtension", true, "imei_backup.bak",
                                                      "imei_backup.bak"},
                                         QuestionCase{"YesThenCancel", true, nullptr, nullptr},
                                         QuestionCase{"No", false, nullptr, nullptr}),
                         [](const testing::TestParamInfo<QuestionCase>& info) { return std::string(info.param.name); });

struct CloseCase {
    const char* name;
    bool signal;  // SIGTERM during the update instead of Escape and the close box
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseDuringUpdate : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseDuringUpdate, WaitsForTheUpdate) {
    const CloseCase& c = GetParam();
    DialogRig rig;
    CloseSignals closeSignals;
    // Stops here if the handler is not in place: the default action of SIGTERM would end the whole
    // test process when the signal is raised below.
    ASSERT_TRUE(closeSignals.installed());
    QObject::connect(&closeSignals, &CloseSignals::closeRequested, rig.dialog.get(), &CQuiltorDlg::RequestCloseWhenIdle);
    Gate inUpdate, release;
    rig.gates = {&inUpdate, &release};
    rig.engine.onInitialization = [] { return 0; };
    rig.engine.onUpdate = [&] {
        // inUpdate tells the test that the worker is inside Update; release keeps it there while
        // the closes are tried.
        inUpdate.Open();
        release.Wait();
        return 0;
    };
    rig.Start();
    ASSERT_TRUE(rig.WaitForUpdateEnabled());
    QTest::mouseClick(rig.dialog->updateButton(), Qt::LeftButton);
    // Asks the gate from within the event loop instead of calling Wait, so the dialog stays
    // responsive while the worker gets going.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inUpdate.IsOpen(); }, kWaitMs));

    if (c.signal) {
        std::raise(SIGTERM);
    } else {
        QTest::keyClick(rig.dialog.get(), Qt::Key_Escape);
        rig.dialog->close();
        QTest::mouseClick(rig.dialog->closeButton(), Qt::LeftButton);
    }
    // That nothing happens cannot be waited for by a condition, so events run for a fixed 50 ms,
    // enough for a wrongly accepted close to show in the checks below.
    QTest::qWait(50);
    EXPECT_TRUE(rig.dialog->isVisible());
    EXPECT_EQ(rig.result, -1);
    EXPECT_EQ(rig.engine.beforeExits, 0);

    release.Open();
    // The two cases part here. Escape, the close box and the button pressed during the update are
    // dropped, so the dialog stays open afterwards and needs a new Escape. The signal's request is
    // held instead and closes the dialog without further input.
    if (!c.signal) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.dialog->closeButton()->isEnabled(); }, kWaitMs));
        EXPECT_EQ(rig.Status(), "Done, you can disconnect phone");
        QTest::keyClick(rig.dialog.get(), Qt::Key_Escape);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.result >= 0; }, kWaitMs));
    EXPECT_EQ(rig.result, quiltor::kResultCancel);
    EXPECT_FALSE(rig.dialog->isVisible());
    EXPECT_EQ(rig.engine.updates, 1);
    // However many closes were tried, the engine is told of the exit once, and not before the
    // update has ended.
    EXPECT_EQ(rig.engine.beforeExits, 1);
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseDuringUpdate,
                         testing::Values(CloseCase{"EscapeAndCloseBox", false}, CloseCase{"TermSignalHeld", true}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

struct TooManyCase {
    const char* name;
    bool closeRequested;  // log-off or a signal while the box shows, instead of its "OK"
};

void PrintTo(const TooManyCase& c, std::ostream* os) { *os << c.name; }

class TooManyInstances : public testing::TestWithParam<TooManyCase> {};

TEST_P(TooManyInstances, ShowTheBoxAndEndWithEightBeforeAnyPoll) {
    const TooManyCase& c = GetParam();
    DialogRig rig(true);
    QString caption, text;
    // Set up before DoModal, which does not return until the box is gone; the answer has to come
    // from the timer inside that call.
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->text();
        if (!c.closeRequested) {
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            return;
        }
        rig.dialog->RequestCloseWhenIdle();
        // Should the request leave the box up, it is answered late so that the test ends.
        QTimer::singleShot(kWaitMs, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    // Both ways out of the box give the same result; a close request does not turn it into a
    // cancel. The checks below show that the start stopped early: no callback was registered, no
    // port was polled and no timer was armed.
    EXPECT_EQ(rig.dialog->DoModal(), quiltor::kResultTooMany);
    EXPECT_EQ(caption, "3GDovrel2");
    EXPECT_EQ(text, "To many instances");
    EXPECT_FALSE(rig.engine.callbackSet());
    EXPECT_TRUE(rig.engine.Ports().empty());
    EXPECT_FALSE(rig.dialog->pollTimer().Active());
    EXPECT_FALSE(rig.dialog->controller().State().closing);
}

INSTANTIATE_TEST_SUITE_P(Ends, TooManyInstances,
                         testing::Values(TooManyCase{"OkClicked", false}, TooManyCase{"CloseRequested", true}),
                         [](const testing::TestParamInfo<TooManyCase>& info) { return std::string(info.param.name); });

// QDesktopServices calls its handler by the slot's name, so Open has to be a slot of a class with
// Q_OBJECT. The moc output included at the end of the file exists for this class.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void Open(const QUrl& url) { urls.push_back(url); }

public:
    std::vector<QUrl> urls;
};

struct HelpCase {
    const char* name;
    bool manualThere;
    bool byF1;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class Help : public testing::TestWithParam<HelpCase> {};

TEST_P(Help, OpensTheManualOfTheCurrentFolder) {
    const HelpCase& c = GetParam();
    DialogRig rig;
    UrlCatcher catcher;
    // Takes over "file" URLs for the whole process, so that no viewer is started and the URL lands
    // in catcher.
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    if (c.manualThere) testsupport::WriteFile(rig.env.dir() / kManualFileName, "%PDF-1.4\n");
    rig.dialog->show();
    if (c.byF1) QTest::keyClick(rig.dialog.get(), Qt::Key_F1);
    else QTest::mouseClick(rig.dialog->helpButton(), Qt::LeftButton);
    // Given back before the checks, since they can leave the test early and the handler must not
    // outlive catcher.
    QDesktopServices::unsetUrlHandler("file");
    if (!c.manualThere) {
        EXPECT_TRUE(catcher.urls.empty());
        return;
    }
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QDir::current().absoluteFilePath(kManualFileName)));
}

INSTANTIATE_TEST_SUITE_P(Triggers, Help,
                         testing::Values(HelpCase{"Button", true, false}, HelpCase{"F1", true, true},
                                         HelpCase{"ManualMissing", false, false}),
                         [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

TEST(QuiltorDialog, TheComListOffersThePortsAsTextAndAChoicePollsItsPortSoon) {
    DialogRig rig;
    rig.ports.list = {7, 12, 3};
    rig.Start();
    // The first poll (the engine searching) has ended and re-armed the timer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.dialog->pollTimer().IntervalMs() == 4000; }, kWaitMs));
    CComCombo* combo = rig.dialog->comCombo();
    combo->showPopup();
    ASSERT_EQ(combo->count(), 3);
    // The ports are sorted as text, not as numbers: "12" comes before "3" because "1" is less than
    // "3".
    EXPECT_EQ(combo->itemText(0), "12");
    EXPECT_EQ(combo->itemText(1), "3");
    EXPECT_EQ(combo->itemText(2), "7");
    // Polling is held off while the list is open.
    EXPECT_FALSE(rig.dialog->controller().State().pollingEnabled);

    QAbstractItemView* list = combo->view();
    // Row 1 is "3" in the sorted order above. visualRect gives viewport coordinates, so the click
    // goes to the viewport and not to the view.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.dialog->controller().State().comText == "3"; }, kWaitMs));
    EXPECT_EQ(combo->currentText(), "3");
    // A choice shortens the interval from 4000 to 100 ms. It is read before the event loop runs
    // again, as the end of the next poll may set the long interval back.
    EXPECT_EQ(rig.dialog->pollTimer().IntervalMs(), 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine.Ports().size() == 2; }, kWaitMs));
    // The first poll ran with no port chosen and passed 0; the second passes the chosen 3.
    EXPECT_EQ(rig.engine.Ports(), (std::vector<int>{0, 3}));
}

struct TypedCase {
    const char* typed;
    const char* shown;
    int port;
};

class TypedCom : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedCom, OnlyNumbersFromOneTo99ReachThePoll) {
    const TypedCase& c = GetParam();
    DialogRig rig;
    // Shown without Start, because the text has to be in the box before OnInitDialog sets off the
    // first poll, whose port is checked.
    rig.dialog->show();
    QLineEdit* edit = rig.dialog->comCombo()->lineEdit();
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text(), c.shown);
    rig.dialog->controller().OnInitDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.engine.Ports().empty(); }, kWaitMs));
    EXPECT_EQ(rig.engine.Ports().front(), c.port);
}

// Keys that do not fit are dropped one by one: the third digit of "150" is refused and leaves 15,
// and the letter of "a9" leaves 9. "x" leaves the box empty, which is polled as 0, the same as no
// choice.
INSTANTIATE_TEST_SUITE_P(Texts, TypedCom,
                         testing::Values(TypedCase{"15", "15", 15}, TypedCase{"150", "15", 15}, TypedCase{"a9", "9", 9},
                                         TypedCase{"x", "", 0}));

// Under a right-to-left locale the dialog is mirrored, yet the engine's left-to-right texts read as
// written: "Updating..." keeps its dots at its end.
TEST(QuiltorDialog, MirroredUnderARightToLeftLocaleWithTheTextsKeptInTheirOwnDirection) {
    // The layout direction is set for the whole application. This object is declared before the
    // rig, so the dialog is built mirrored and is gone again before the direction is restored,
    // even when an ASSERT ends the test early.
    struct Mirrored {
        Mirrored() { QApplication::setLayoutDirection(Qt::RightToLeft); }
        ~Mirrored() { QApplication::setLayoutDirection(Qt::LeftToRight); }
    } mirrored;
    DialogRig rig;
    rig.dialog->show();
    rig.dialog->SetStatusText("Updating...");
    rig.dialog->AddLine("SW update completed successfully", LineImage::Information);
    QCoreApplication::processEvents();

    EXPECT_GT(rig.dialog->picture()->x(), rig.dialog->resultList()->x());
    // U+200E is the invisible left-to-right mark. Dots have no direction of their own and would
    // follow the right-to-left layout to the other end of the text; a mark on either side keeps
    // them in place. StatusText() gives the text back without the marks.
    const QString ltr(QChar(0x200E));
    EXPECT_EQ(rig.dialog->statusLabel()->text(), ltr + "Updating..." + ltr);
    EXPECT_EQ(rig.Status(), "Updating...");
    QListWidget* list = rig.dialog->resultList();
    ASSERT_EQ(list->count(), 1);
    // For the lines the marks are added by the delegate when it draws, so the item's own text
    // stays plain for whoever reads it.
    auto* lines = qobject_cast<QStyledItemDelegate*>(list->itemDelegate());
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->displayText(list->item(0)->text(), QLocale()), ltr + "SW update completed successfully" + ltr);
    EXPECT_EQ(list->item(0)->text(), "SW update completed successfully");
}

}  // namespace

#include "quiltor_dlg_test.moc"
