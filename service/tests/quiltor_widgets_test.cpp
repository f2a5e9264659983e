// The colour label, the "IMEI missing" question, the property sheet and the folder dialog on the
// offscreen platform, and what the shared test main keeps away; modal dialogs are answered by a
// timer that finds the active dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <functional>
#include <optional>

#include "basic_sheet2.h"
#include "color_label.h"
#include "dlg_is_lqt.h"
#include "folder_dialog.h"
#include "quiltor/color_word.h"
#include "testsupport/test_env.h"

namespace {

using quiltor::ColorWord;

// The lowest byte of a colour word is red, then green, then blue: 0x1EDC78 becomes QColor(120,
// 220, 30). The top byte is dropped, so only plain colour words may come in here, not system
// colour words.
QColor Rgb(uint32_t word) { return QColor(word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF); }

// Runs step on the active modal dialog once there is one (polling, as a user would wait for it).
void WhenModal(std::function<void(QWidget*)> step, int triesLeft = 200) {
    // Arm this before exec() or DoModal(), whose event loop fires the timer. With 10 ms between
    // tries, 200 retries give a dialog about two seconds to appear; after that the polling ends
    // without running step.
    QTimer::singleShot(10, [step = std::move(step), triesLeft] {
        if (QWidget* modal = QApplication::activeModalWidget()) step(modal);
        else if (triesLeft > 0) WhenModal(step, triesLeft - 1);
    });
}

TEST(ColorWords, ResolveToRgbSystemColourOrNone) {
    // Puts the requested index in the third byte and 0xAB in the lowest, so the result shows which
    // index was asked for: 0x80000008 asks for index 8 and gives 0x0800AB.
    const auto sysColor = [](int index) { return 0x010000u * static_cast<uint32_t>(index) + 0xAB; };
    struct Case { uint32_t word; std::optional<uint32_t> rgb; };
    // The top byte decides: 0x80 marks a system colour index, 0xFF means no colour whatever the
    // lower bytes hold, and 0x00 or 0x01 leaves the lower three bytes as the colour.
    const Case cases[] = {
        {quiltor::kPurple, 0x800080u},
        {0x00800080u, 0x800080u},
        {ColorWord(120, 220, 30), 0x1EDC78u},
        {0x80000008u, 0x0800ABu},
        {0x80000012u, 0x1200ABu},
        {0xFF000000u, std::nullopt},
        {0xFF123456u, std::nullopt},
        {0x01123456u, 0x123456u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(quiltor::ResolveColor(c.word, sysColor), c.rgb);
    }
    // Without a lookup function a system colour word resolves to no colour; the empty function
    // must not be called.
    EXPECT_EQ(quiltor::ResolveColor(0x80000008u, {}), std::nullopt);
}

TEST(ColorLabel, PaintsTheResolvedTextColour) {
    CColorLabel label;
    // Each role gets its own colour, so a label that reads the wrong role paints a value the cases
    // below tell apart.
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, QColor(1, 2, 3));
    palette.setColor(QPalette::ButtonText, QColor(4, 5, 6));
    palette.setColor(QPalette::Button, QColor(7, 8, 9));
    palette.setColor(QPalette::Base, QColor(10, 11, 12));
    label.setPalette(palette);
    EXPECT_FALSE(label.PaintedTextColor().isValid());
    EXPECT_FALSE(label.PaintedBackgroundColor().isValid());
    struct Case { uint32_t word; QColor painted; };
    // One label goes through all the cases, so each word has to replace the one before. The
    // unknown index 99 falls back to the window text colour, and the closing 0xFF000000 takes the
    // colour away again.
    const Case cases[] = {
        {0x00800080u, QColor(128, 0, 128)},
        {quiltor::SystemColorWord(quiltor::kColorWindowText), QColor(1, 2, 3)},
        {quiltor::SystemColorWord(quiltor::kColorBtnText), QColor(4, 5, 6)},
        {quiltor::SystemColorWord(quiltor::kColorBtnFace), QColor(7, 8, 9)},
        {quiltor::SystemColorWord(quiltor::kColorWindow), QColor(10, 11, 12)},
        {quiltor::SystemColorWord(99), QColor(1, 2, 3)},
        {0xFF000000u, QColor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        label.SetTextColor(c.word);
        EXPECT_EQ(label.PaintedTextColor(), c.painted);
    }

    // The text is really drawn in that colour.
    label.SetTextColor(quiltor::kRed);
    label.setText("Error");
    // Strokes this thick have pixels fully covered by the text. Thin ones could consist only of
    // edge pixels blended with the background, and the exact match with pure red would fail.
    label.setFont(QFont(label.font().family(), 40, QFont::Black));
    label.resize(200, 80);
    const QImage image = label.grab().toImage();
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x) red = image.pixelColor(x, y) == QColor(255, 0, 0);
    EXPECT_TRUE(red);
}

TEST(ColorLabel, BlinksBetweenTheTwoColoursOnItsTimer) {
    QWidget window;
    auto* label = new CColorLabel(&window);
    EXPECT_EQ(label->BlinkIntervalMs(), 1000);
    label->SetTextColor(quiltor::kGreen);
    label->SetTextBlinkColors(quiltor::kGreen, quiltor::kLightGreen);

    // Hidden, the label keeps no timer; it starts once shown.
    label->StartBlink(1, 500);
    EXPECT_EQ(label->BlinkIntervalMs(), 500);
    EXPECT_FALSE(label->BlinkTimerRunning());
    window.show();
    ASSERT_TRUE(label->BlinkTimerRunning());
    EXPECT_EQ(label->PaintedTextColor(), Rgb(quiltor::kGreen));

    // A short interval for the test: each tick flips the phase and the colour with it. The new
    // interval replaces the running 500 ms timer, so the four ticks take far less than 1.5 s.
    QElapsedTimer ticking;
    ticking.start();
    // The 0 starts neither blink; the call only changes the interval, and the text blink started
    // with 1 must go on under it.
    label->StartBlink(0, 1);
    ASSERT_TRUE(label->BlinkTimerRunning());
    const QColor byPhase[2] = {Rgb(quiltor::kGreen), Rgb(quiltor::kLightGreen)};
    for (int tick = 0; tick < 4; ++tick) {
        // The phase changes only while events are processed. Once the wait returns, the phase and
        // the painted colour are read with no tick in between, so they belong together.
        const int before = label->BlinkPhase();
        ASSERT_TRUE(QTest::qWaitFor([&] { return label->BlinkPhase() != before; }, 2000));
        EXPECT_EQ(label->PaintedTextColor(), byPhase[label->BlinkPhase()]);
    }
    // The old timer might have given its first tick at once, but the other three would still need
    // 3 x 500 = 1500 ms, so this bound tells the two intervals apart.
    EXPECT_LT(ticking.elapsed(), 1000);

    // Stopping the background blink leaves the text blinking.
    label->StopBlink(2);
    EXPECT_TRUE(label->BlinkTimerRunning());
    // Hiding stops the timer at phase 0; showing again restarts it.
    window.hide();
    EXPECT_FALSE(label->BlinkTimerRunning());
    EXPECT_EQ(label->BlinkPhase(), 0);
    window.show();
    EXPECT_TRUE(label->BlinkTimerRunning());

    // Red differs from both blink colours. Waiting for phase 1 makes sure the label shows light
    // green when the blink stops, so the last check proves the return to the plain text colour and
    // not to the first blink colour.
    label->SetTextColor(quiltor::kRed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->BlinkPhase() == 1; }, 2000));
    label->StopBlink(1);
    EXPECT_FALSE(label->BlinkTimerRunning());
    EXPECT_EQ(label->BlinkPhase(), 0);
    EXPECT_EQ(label->PaintedTextColor(), Rgb(quiltor::kRed));
}

TEST(DlgIsLQT, AnswersByButtonKeyOrCloseBox) {
    struct Case { const char* name; std::function<void(QDialog*)> answer; int result; };
    const auto click = [](const char* text) {
        return [text](QDialog* dialog) {
            // The text has to match the button exactly; without a match nothing is clicked and the
            // dialog stays open.
            for (auto* button : dialog->findChildren<QPushButton*>())
                if (button->text() == text) QTest::mouseClick(button, Qt::LeftButton);
        };
    };
    const Case cases[] = {
        {"YES", click("YES"), QDialog::Accepted},
        {"NO", click("NO"), QDialog::Rejected},
        {"Enter", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, QDialog::Accepted},
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, QDialog::Rejected},
        {"close box", [](QDialog* d) { d->close(); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDlgIsLQT dialog;
        QStringList lines;
        for (auto* label : dialog.findChildren<QLabel*>()) lines << label->text();
        EXPECT_EQ(dialog.windowTitle(), "IMEI missing");
        EXPECT_EQ(lines, (QStringList{"Your phone is not frozen", "and your IMEI was erased.",
                                      "You can restore your IMEI from backup file", "which was created by 3GDovrelFU2.",
                                      "File name is: yourIMEInumber.brt", "Do you want to do it?"}));
        // Armed before exec(), which blocks until the dialog ends. The references to c stay valid
        // because the answer runs inside that call.
        WhenModal([&](QWidget* modal) {
            auto* shown = qobject_cast<QDialog*>(modal);
            if (shown) c.answer(shown);
        });
        EXPECT_EQ(dialog.exec(), c.result);
    }
}

TEST(BasicSheet2, PagesAsTabsFromTheFirstPage) {
    // The start page, index 1, is given before any page exists, and it has to be the current one
    // after all three have been added.
    CBasicSheet2 sheet("Service", nullptr, 1);
    for (const char* name : {"Image", "Customisation", "NV"}) sheet.AddPage(new QWidget, name);
    EXPECT_EQ(sheet.Caption(), "Service");
    EXPECT_EQ(sheet.windowTitle(), "Service");
    EXPECT_EQ(sheet.count(), 3);
    EXPECT_EQ(sheet.tabText(2), "NV");
    EXPECT_EQ(sheet.currentIndex(), 1);
}

// Records the hooks and answers the dialog with a script once it is initialised.
class ScriptedFolderDialog : public CFolderDialog {
public:
    using CFolderDialog::CFolderDialog;
    // Runs once the dialog is up and drives it; whatever it leaves open is rejected afterwards.
    // When empty, nothing answers the dialog.
    std::function<void(QFileDialog*)> script;
    int initialized = 0;
    QStringList selections;
    QStringList failures;
    // What the validation hook returns: 1 keeps the dialog open for another try, 0 ends it, and
    // DoModal() then gives -1.
    int failAnswer = 1;

protected:
    void OnInitialized() override {
        CFolderDialog::OnInitialized();
        ++initialized;
        // The zero timer puts the script off until this hook has returned and the event loop runs.
        // With the dialog as its context, the call is dropped if the dialog is destroyed first.
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); dialog && script)
            QTimer::singleShot(0, dialog, [this, dialog] {
                script(dialog);
                if (dialog->isVisible()) dialog->reject();  // a script that went wrong ends, never hangs
            });
    }
    void OnSelChanged(const QString& path) override { selections << path; }
    int OnValidateFailed(const QString& text) override {
        failures << text;
        return failAnswer;
    }
};

// The OK button, as the user presses it.
void Ok(QFileDialog* dialog) {
    // The button is found by its role because SetOkText() can change its text.
    auto* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    for (auto* button : box->buttons())
        if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            // click() does nothing on a disabled button, so this reports the cause instead of a
            // dialog that merely stays open.
            ASSERT_TRUE(button->isEnabled());
            button->click();
        }
}

// Clicks a folder of the list once the dialog's model has read the folder.
void Click(QFileDialog* dialog, const QString& name) {
    // This name, like fileNameEdit and toParentButton below, is the object name inside Qt's own
    // file dialog; a native dialog would have no such children.
    auto* view = dialog->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    QModelIndex item;
    // The file system model reads folders in the background, so rows can be missing at first. The
    // rows are searched again until the name turns up or five seconds have passed.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()) && !item.isValid(); ++row)
            if (const QModelIndex i = view->model()->index(row, 0, view->rootIndex()); i.data().toString() == name) item = i;
        return item.isValid();
    }, 5000));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(item).center());
}

void Type(QFileDialog* dialog, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    // Replaces the whole text but submits nothing; the caller follows with Return or Ok().
    edit->setText(text);
}

TEST(FolderDialog, CancelChoiceAndTypedPaths) {
    testsupport::TempDir dir;
    const QString base = QString::fromStdString(dir.path());
    for (const char* sub : {"root/a", "root/b", "outside"}) ASSERT_TRUE(QDir().mkpath(base + "/" + sub));
    // The temporary folder may be reached through a link, while the dialog's results are compared
    // as resolved paths, so the expected ones are built from the canonical root.
    const QString root = QFileInfo(base + "/root").canonicalFilePath();

    {
        SCOPED_TRACE("cancel");
        ScriptedFolderDialog folder("Pick", root + "/a");
        folder.script = [](QFileDialog* d) { d->reject(); };
        // A cancelled dialog gives -1, not QDialog::Rejected, which is 0, and leaves the chosen
        // path empty although a start folder was set.
        EXPECT_EQ(folder.DoModal(), -1);
        EXPECT_EQ(folder.initialized, 1);
        EXPECT_TRUE(folder.ChosenPath().isEmpty());
    }
    {
        SCOPED_TRACE("the initial folder, chosen with the OK text");
        ScriptedFolderDialog folder("Pick", root + "/a");
        folder.SetOkText("Take");
        QString okText, title, directory;
        folder.script = [&](QFileDialog* d) {
            title = d->windowTitle();
            okText = d->labelText(QFileDialog::Accept);
            directory = d->directory().absolutePath();
            // Nothing is typed or clicked before OK, so the folder the dialog opened in is the
            // choice.
            Ok(d);
        };
        EXPECT_EQ(folder.DoModal(), QDialog::Accepted);
        EXPECT_EQ(title, "Pick");
        EXPECT_EQ(okText, "Take");
        EXPECT_EQ(directory, root + "/a");
        EXPECT_EQ(folder.ChosenPath(), root + "/a");
    }
    {
        SCOPED_TRACE("a typed path that does not exist beeps and stays; then a real one");
        ScriptedFolderDialog folder("Pick", root);
        folder.script = [&](QFileDialog* d) {
            Type(d, root + "/missing");
            QTest::keyClick(d->findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
            EXPECT_TRUE(d->isVisible());
            // Clicking the folder has to replace the rejected text. Otherwise OK would validate
            // the missing path again and failures would hold two entries.
            Click(d, "b");
            Ok(d);
        };
        EXPECT_EQ(folder.DoModal(), QDialog::Accepted);
        EXPECT_EQ(folder.failures, QStringList{root + "/missing"});
        EXPECT_EQ(folder.ChosenPath(), root + "/b");
        // value() gives an empty string for index -1, so an empty list fails the comparison
        // instead of reading out of range.
        EXPECT_EQ(folder.selections.value(folder.selections.size() - 1), root + "/b");
    }
    {
        SCOPED_TRACE("a validation hook that answers 0 ends the dialog as cancelled");
        ScriptedFolderDialog folder("Pick", root);
        folder.failAnswer = 0;
        folder.script = [&](QFileDialog* d) {
            Type(d, "missing");
            QTest::keyClick(d->findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
            EXPECT_FALSE(d->isVisible());
        };
        EXPECT_EQ(folder.DoModal(), -1);
    }
    {
        SCOPED_TRACE("the root holds");
        ScriptedFolderDialog folder("Pick");
        // A folder that does not exist is refused, and a valid one can still be set afterwards.
        EXPECT_FALSE(folder.SetRootFolder(base + "/none"));
        ASSERT_TRUE(folder.SetRootFolder(base + "/root"));
        EXPECT_EQ(folder.GetRootFolder(), root);
        QString after;
        folder.script = [&](QFileDialog* d) {
            // The dialog already stands at the root, so going to the parent must leave the
            // directory unchanged.
            d->findChild<QToolButton*>("toParentButton")->click();
            after = d->directory().absolutePath();
            // This folder exists, so only its place outside the root can make validation fail. The
            // hook receives the path as typed, which is why the check below uses base and not the
            // canonical root.
            Type(d, base + "/outside");
            Ok(d);
            EXPECT_TRUE(d->isVisible());
            d->reject();
        };
        EXPECT_EQ(folder.DoModal(), -1);
        EXPECT_EQ(after, root);
        EXPECT_EQ(folder.failures, QStringList{base + "/outside"});
    }
}

// The shared test main: the file dialog's history goes to a temporary folder, never to the user's
// Qt settings, and no test reaches a real D-Bus.
TEST(QtTestMain, KeepsTheUsersSessionAway) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    EXPECT_TRUE(config.contains("/phoneupd-test.")) << config.toStdString();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
        const char* address = std::getenv(name);
        // An unset address is not enough: D-Bus clients then fall back to a default bus, so both
        // variables must be set to a path that leads nowhere.
        ASSERT_NE(address, nullptr) << name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(address).rfind("unix:path=/nonexistent/", 0), 0u) << name << "=" << address;
    }
}

}  // namespace
