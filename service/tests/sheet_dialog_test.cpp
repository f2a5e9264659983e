// The developer sheet's widgets on the offscreen platform, over a scripted engine: what it shows
// at start, "-OVERRIDE", a row ticked with a blank field, a question from a worker, an update
// refused while the phone is not ready, and the two questions' texts and answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>

#include "color_label.h"
#include "platform/clock.h"
#include "sheet_dialog.h"
#include "sheet_questions.h"
#include "testsupport/test_env.h"

namespace {

using quiltor::DeveloperArgs;
using quiltor::NvMethod;

// Engine double whose Initialization runs a script that a test can replace at any time. The mutex
// guards only that script, because a test sets it on its own thread while a worker may be fetching
// it; the callback and the update count cross threads as atomics.
class ScriptedEngine : public quiltor::SheetEngineApi {
public:
    void SetCallBack(quiltor::EngineCallbackFn fn) override { callback = fn; }
    int Initialization(int) override {
        // The script is copied under the lock and run after it is released. A script may block
        // until a question is answered, and Script() would hang for that long if the lock were
        // still held.
        std::function<int(quiltor::EngineCallbackFn)> script;
        {
            std::lock_guard lock(mutex);
            script = init;
        }
        // With no script set the answer is -1, so a new sheet starts as if no phone were there.
        return script ? script(callback) : -1;
    }
    int UpdateDeveloper(const DeveloperArgs&) override {
        // Counting comes before the fixed failure, so a test can tell an update that reached the
        // engine from one the sheet refused.
        ++updates;
        return -1;  // as the engine's placeholder answers
    }
    int CheckSWVersion(const std::string&) override { return -1; }
    int NVItemBackupRestore(bool, NvMethod, const std::string&, const std::string&) override { return -1; }
    void BeforeExit() override {}
    void Script(std::function<int(quiltor::EngineCallbackFn)> fn) {
        // A run already under way keeps its own copy; the new script counts from the next
        // Initialization, and for each one after it until replaced.
        std::lock_guard lock(mutex);
        init = std::move(fn);
    }

    std::mutex mutex;
    std::function<int(quiltor::EngineCallbackFn)> init;
    std::atomic<quiltor::EngineCallbackFn> callback{nullptr};
    std::atomic<int> updates{0};
};

class FixedPorts : public quiltor::ComPortSource {
public:
    std::vector<int> ListPhonePorts() override { return {12, 5}; }
};

// Runs action on the next modal window once it shows (nullptr when none came). A window the action
// left open is closed a little later, so a failing test ends instead of waiting for a click.
void OnNextModal(std::function<void(QWidget*)> action, int triesLeft = 1000) {
    // Must be armed before the call that opens the window: that call blocks in the window's own
    // event loop, and the timer fires inside it. Looking every 10 ms with 1000 tries left gives up
    // after about 10 seconds.
    QTimer::singleShot(10, [action = std::move(action), triesLeft] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr && triesLeft > 0) return OnNextModal(action, triesLeft - 1);
        action(w);
        // The QPointer turns null if the window is destroyed within the two seconds, so the late
        // check never touches a dead widget.
        QTimer::singleShot(2000, [modal = QPointer<QWidget>(w)] {
            if (modal && modal->isVisible()) {
                ADD_FAILURE() << "a modal window stayed open: " << modal->windowTitle().toStdString();
                if (auto* d = qobject_cast<QDialog*>(modal.data())) d->reject();
            }
        });
    });
}

// A shown dialog with its engine, ports and sleeper. The setup holds plain pointers to engine and
// ports, so both must outlive the dialog; the destructor drops the dialog explicitly before any
// member goes.
struct Sheet {
    explicit Sheet(QStringList arguments = {}) {
        // Installed before the dialog exists, so that work begun during its construction already
        // uses this sleeper.
        platform::SetSleeper(&sleeper);
        SheetSetup setup;
        setup.engine = &engine;
        setup.ports = &ports;
        setup.arguments = std::move(arguments);
        dialog = std::make_unique<CServiceSheetDlg>(setup);
        dialog->show();
        // The work begun at start is finished here, so a test's first checks don't race with it.
        Settle();
    }
    ~Sheet() {
        Settle();
        dialog.reset();
        // The sleeper is a member of this object, so the global pointer to it is cleared, and only
        // once the dialog that may use it is gone.
        platform::SetSleeper(nullptr);
    }
    // Lets the running workers end and their changes reach the widgets.
    void Settle() {
        // The order matters: workers hand over their widget changes as events, so processing
        // events first could miss those of a worker still running.
        dialog->Controller().WaitForWorkers();
        QCoreApplication::processEvents();
    }
    // One poll, now, with this engine script.
    void Poll(std::function<int(quiltor::EngineCallbackFn)> script) {
        engine.Script(std::move(script));
        // Calling the timer's handler directly spares the test a real wait. The script has to be
        // in place first, since the poll's worker fetches it.
        dialog->Controller().OnTimer();
        Settle();
    }
    template <typename T>
    T* Find(const char* name) const {
        T* w = dialog->findChild<T*>(name);
        // A missing widget is reported by name. ASSERT_NE can't be used here, because it returns
        // without a value.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    testsupport::TestEnv env;
    platform::ScaledSleeper sleeper{0};
    ScriptedEngine engine;
    FixedPorts ports;
    std::unique_ptr<CServiceSheetDlg> dialog;
};

TEST(SheetDialog, BuildsWithItsPagesAndStartStates) {
    Sheet s;
    EXPECT_TRUE(s.dialog->windowTitle().startsWith("3GDovrel ver.")) << s.dialog->windowTitle().toStdString();
    EXPECT_FALSE(s.Find<QPushButton>("update")->isEnabled());
    EXPECT_TRUE(s.Find<QPushButton>("close")->isEnabled());
    EXPECT_EQ(s.Find<QPushButton>("help")->text(), "Help");
    EXPECT_TRUE(s.Find<QCheckBox>("autoBackup")->isChecked());
    EXPECT_FALSE(s.Find<QPushButton>("nvBackup")->isEnabled());
    EXPECT_FALSE(s.Find<QPushButton>("nvRestore")->isEnabled());
    EXPECT_FALSE(s.Find<QCheckBox>("spcEnabled")->isChecked());
    EXPECT_FALSE(s.Find<QLineEdit>("spcCode")->isEnabled());
    EXPECT_EQ(s.Find<QLineEdit>("spcCode")->text(), "482715");
    EXPECT_TRUE(s.Find<QCheckBox>("cnv")->isChecked());
    EXPECT_FALSE(s.Find<QCheckBox>("brt")->isChecked());
    // isHidden() tells whether the widget itself was hidden, whatever its page or window does; a
    // box merely on a closed page would not count.
    EXPECT_TRUE(s.Find<QCheckBox>("qcn")->isHidden());
    EXPECT_TRUE(s.Find<QCheckBox>("emergency")->isHidden());
    EXPECT_FALSE(s.Find<QComboBox>("programmers")->isEnabled());
    EXPECT_FALSE(s.Find<QCheckBox>("trusted")->isChecked());
    EXPECT_EQ(s.Find<CColorLabel>("status")->text(), "Connecting...");
    EXPECT_FALSE(s.Find<QCheckBox>("imageBox1")->isEnabled());  // the partition table
    EXPECT_TRUE(s.Find<QCheckBox>("overridePartition")->isHidden());
    EXPECT_EQ(s.Find<QPushButton>("loadFromDirectory")->text(), "Load from directory");
    EXPECT_EQ(s.Find<QCheckBox>("vantelBox2")->text(), "Download NV-items");
    EXPECT_NE(s.dialog->findChild<QLineEdit*>("vantelField4"), nullptr);

    auto* sheet = s.Find<QTabWidget>("sheet");
    ASSERT_EQ(sheet->count(), 2);
    EXPECT_EQ(sheet->tabText(0), "3GDovrel");
    EXPECT_EQ(sheet->tabText(1), "Vantel");
    EXPECT_EQ(sheet->currentIndex(), 0);

    // The customisation page swaps CNV for BRT and locks "CNV" and "Trusted" while it is open.
    sheet->setCurrentIndex(1);
    // The page change is signalled within setCurrentIndex, so the swap can be checked without
    // processing events.
    EXPECT_TRUE(s.Find<QCheckBox>("brt")->isChecked());
    EXPECT_FALSE(s.Find<QCheckBox>("cnv")->isEnabled());
    EXPECT_FALSE(s.Find<QCheckBox>("trusted")->isEnabled());
    sheet->setCurrentIndex(0);
    EXPECT_TRUE(s.Find<QCheckBox>("cnv")->isChecked());
    EXPECT_TRUE(s.Find<QCheckBox>("trusted")->isEnabled());

    QTest::mouseClick(s.Find<QCheckBox>("spcEnabled"), Qt::LeftButton);
    EXPECT_TRUE(s.Find<QLineEdit>("spcCode")->isEnabled());
    // The box starts ticked, so this click clears it, and the manual backup button becomes
    // available.
    QTest::mouseClick(s.Find<QCheckBox>("autoBackup"), Qt::LeftButton);
    EXPECT_TRUE(s.Find<QPushButton>("nvBackup")->isEnabled());

    // Escape while idle closes as the close box does, off the dialog's thread.
    QTest::keyClick(s.dialog.get(), Qt::Key_Escape);
    // The close ends on another thread and needs this one's event loop to hide the dialog;
    // qWaitFor runs that loop for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !s.dialog->isVisible(); }, 5000));
    EXPECT_EQ(s.dialog->result(), quiltor::kResultCancel);
}

TEST(SheetDialog, OverrideBoxOnlyWithTheExactCommandLine) {
    // Only one argument with exactly this spelling counts: other case, a second argument and a
    // trailing space each keep the box away.
    const std::pair<QStringList, bool> cases[] = {
        {{"-OVERRIDE"}, true}, {{"-override"}, false}, {{"-OVERRIDE", "x"}, false}, {{"-OVERRIDE "}, false}, {{}, false}};
    for (const auto& [arguments, shown] : cases) {
        Sheet s(arguments);
        // isVisible() also needs the parents to be shown, so this relies on the dialog being open
        // at its first page.
        EXPECT_EQ(s.Find<QCheckBox>("overridePartition")->isVisible(), shown) << arguments.join(' ').toStdString();
    }
}

TEST(SheetDialog, TickingARowWithABlankFieldBrowses) {
    Sheet s;
    testsupport::TempDir files;
    testsupport::WriteFile(files / "obl", "image");  // no extension: the field gets ".mbn"
    QString title, filter;
    OnNextModal([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        // A failed ASSERT leaves only this lambda, not the test; the window then stays open until
        // OnNextModal's late check rejects it.
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        filter = dialog->nameFilters().value(0);
        // The name field as typed (selectFile leaves a focused field alone).
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(files / "obl"));
        // QFileDialog declares accept() protected, but it is public in QDialog; the virtual call
        // still reaches the override.
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the choice
    });
    // The click returns only after the file dialog has closed, so title and filter are filled in
    // by the next line.
    QTest::mouseClick(s.Find<QCheckBox>("imageBox0"), Qt::LeftButton);
    EXPECT_EQ(title, "Browse for OTP Boot Loader");
    EXPECT_EQ(filter, "Multi-image Files (obl.mbn *.Qobl)");
    EXPECT_EQ(s.Find<QLineEdit>("imageField0")->text().toStdString(), files / "obl.mbn");
    EXPECT_TRUE(s.Find<QCheckBox>("imageBox0")->isChecked());

    s.Find<QTabWidget>("sheet")->setCurrentIndex(1);
    bool declined = false;
    OnNextModal([&](QWidget* w) {
        ASSERT_NE(w, nullptr);
        title = w->windowTitle();
        qobject_cast<QDialog*>(w)->reject();
        declined = true;
    });
    s.Find<QCheckBox>("vantelBox1")->click();
    // Without this check an action that never ran would go unnoticed at first, as title still
    // holds the first dialog's caption.
    ASSERT_TRUE(declined);
    EXPECT_EQ(title, "Browse for EFS file");
    // Declining the dialog doesn't untick the row: it stays ticked with its field blank.
    EXPECT_TRUE(s.Find<QCheckBox>("vantelBox1")->isChecked());
    EXPECT_TRUE(s.Find<QLineEdit>("vantelField2")->text().isEmpty());
}

TEST(SheetDialog, QuestionFromAWorkerIsAnsweredOnTheDialogsThread) {
    Sheet s;
    std::atomic<bool> answered{false};
    std::string answer;
    s.engine.Script([&](quiltor::EngineCallbackFn fn) {
        // The buffer carries the question in and the answer out: "mismatch" goes in, and "Yes"
        // leaves "1" in its place.
        char text[64] = "mismatch";
        fn(0, 981, text);
        answer = text;
        // Set last: the test reads the plain string answer only after seeing this atomic, which
        // makes the earlier write visible to it.
        answered = true;
        return -1;
    });
    QString caption;
    OnNextModal([&](QWidget* w) {
        ASSERT_NE(w, nullptr);
        caption = w->windowTitle();
        QTest::mouseClick(w->findChild<QPushButton*>("yes"), Qt::LeftButton);
    });
    // Not Poll(), which waits for the workers first: this worker needs an answer from the dialog's
    // thread, whose events qWaitFor keeps running below.
    s.dialog->Controller().OnTimer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, 5000));
    EXPECT_EQ(caption, "Software mismatch!");
    EXPECT_EQ(answer, "1");
}

TEST(SheetDialog, UpdateRefusedWhileThePhoneIsNotReady) {
    Sheet s;
    auto* update = s.Find<QPushButton>("update");
    s.Poll([](quiltor::EngineCallbackFn fn) {
        fn(0, 904, "Phone in DOWNLOAD mode (EMERGENCY DL)");
        return 0;
    });
    ASSERT_TRUE(update->isEnabled());
    EXPECT_EQ(s.Find<CColorLabel>("status")->text(), "Ready to update");

    s.Poll([](quiltor::EngineCallbackFn) { return -1; });  // gone: the button stays, the phone is not ready
    ASSERT_TRUE(update->isEnabled());
    // The button is still enabled, so the click does reach the sheet; a count of 0 shows the
    // refusal came before the engine was called.
    QTest::mouseClick(update, Qt::LeftButton);
    s.Settle();
    EXPECT_EQ(s.engine.updates, 0);
    EXPECT_TRUE(s.Find<QPushButton>("close")->isEnabled());

    // A plain 0 with no message is enough to make the phone ready again, and the same click now
    // gets through.
    s.Poll([](quiltor::EngineCallbackFn) { return 0; });
    QTest::mouseClick(update, Qt::LeftButton);
    s.Settle();
    EXPECT_EQ(s.engine.updates, 1);
    // The engine answered -1, so this also shows that a failed update gives the close button back.
    EXPECT_TRUE(s.Find<QPushButton>("close")->isEnabled());
}

TEST(SheetQuestions, TextsAndAnswers) {
    CSoftMismatch mismatch;
    CUniniNVDlg uninitialised;
    struct Case {
        CSheetQuestion* dialog;
        const char* caption;
        QStringList lines;
        std::function<void(QWidget*)> answer;
        int result;
    };
    const Case cases[] = {
        {&mismatch, "Software mismatch!",
         {"Your new software does not contain full information", "Do you want to download it?"},
         [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }, QDialog::Accepted},
        {&uninitialised, "Uninitialized NV-Items",
         {"You have to many uninitialized NV-Items", " on your phone", "Do you want to perform download ?"},
         [](QWidget* w) { QTest::mouseClick(w->findChild<QPushButton*>("no"), Qt::LeftButton); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        QStringList lines;
        // The labels are compared as an ordered list, so their sequence counts as well as their
        // words.
        for (auto* label : c.dialog->findChildren<QLabel*>()) lines << label->text();
        EXPECT_EQ(c.dialog->windowTitle(), c.caption);
        EXPECT_EQ(lines, c.lines);
        OnNextModal([&](QWidget* w) {
            ASSERT_NE(w, nullptr);
            c.answer(w);
        });
        // exec() blocks until the action armed above has answered, then returns the result: Return
        // accepts the first question and "no" rejects the second.
        EXPECT_EQ(c.dialog->exec(), c.result);
    }
}

}  // namespace
