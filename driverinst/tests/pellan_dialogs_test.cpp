// Pellan's dialogs on the offscreen platform: captions, the question dialog's end codes, the status
// window's texts, and the Qt message boxes of the run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "pellan_app.h"
#include "pellan_dialogs.h"
#include "qt_pellan_ui.h"

namespace {

// The dialog must hold a QDialogButtonBox that contains this standard button, since both lookups
// are used unchecked.
QPushButton* Button(QWidget* dialog, QDialogButtonBox::StandardButton which) {
    return dialog->findChild<QDialogButtonBox*>()->button(which);
}

// Finds the label by its Qt object name, so renaming "oldVersion", "newVersion" or "status" in a
// dialog also means changing these tests.
QString LabelText(QWidget* dialog, const char* name) { return dialog->findChild<QLabel*>(name)->text(); }

// Runs action on the next modal dialog or message box once it is shown.
void OnNextModal(std::function<void(QWidget*)> action) {
    // exec() blocks in an event loop of its own, so this must be queued before the dialog is run;
    // the zero timer then fires inside that loop. The action is copied into the timer, but what it
    // captures by reference must live until exec() returns.
    QTimer::singleShot(0, [action] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        action(modal);
    });
}

TEST(PellanDialogs, Captions) {
    CAboutDlg about;
    CStatusDlg status;
    CScenarioDlg scenario("1.0", "2.0");
    CPellanDlg main;
    EXPECT_EQ(about.windowTitle(), "About Pellan");
    EXPECT_EQ(status.windowTitle(), "Status");
    EXPECT_EQ(scenario.windowTitle(), "USB Driver");
    EXPECT_EQ(main.windowTitle(), "Pellan");
    QStringList aboutTexts;
    for (QLabel* label : about.findChildren<QLabel*>()) aboutTexts << label->text();
    EXPECT_TRUE(aboutTexts.contains("Pellan Version 1.0"));
}

TEST(PellanDialogs, ScenarioEndsWithTheTickedBoxes) {
    struct Case { bool remove; bool install; int code; };
    // The codes are 0x1000 plus 1 for install and 2 for remove, so both boxes give 0x1003.
    for (const Case& c : {Case{false, false, 0x1000}, Case{false, true, 0x1001}, Case{true, false, 0x1002},
                          Case{true, true, 0x1003}}) {
        CScenarioDlg dialog("1.2.0.0", "2.0.1.0");
        OnNextModal([&](QWidget* modal) {
            auto* scenario = static_cast<CScenarioDlg*>(modal);
            // Both boxes must start clear, because the clicks below toggle them.
            EXPECT_FALSE(scenario->removeBox()->isChecked());
            EXPECT_FALSE(scenario->installBox()->isChecked());
            EXPECT_EQ(LabelText(modal, "oldVersion"), "1.2.0.0");
            EXPECT_EQ(LabelText(modal, "newVersion"), "2.0.1.0");
            if (c.remove) QTest::mouseClick(scenario->removeBox(), Qt::LeftButton);
            if (c.install) QTest::mouseClick(scenario->installBox(), Qt::LeftButton);
            Button(modal, QDialogButtonBox::Ok)->click();
        });
        EXPECT_EQ(dialog.exec(), c.code);
    }
}

TEST(PellanDialogs, ScenarioCancelAndEscapeEndWithTwo) {
    for (bool escape : {false, true}) {
        CScenarioDlg dialog("", "2.0.1.0");
        OnNextModal([&](QWidget* modal) {
            // Ticking a box first shows that cancelling ignores the boxes: the result is 2 and not
            // 0x1002.
            QTest::mouseClick(static_cast<CScenarioDlg*>(modal)->removeBox(), Qt::LeftButton);
            if (escape) QTest::keyClick(modal, Qt::Key_Escape);
            else Button(modal, QDialogButtonBox::Cancel)->click();
        });
        // QDialog's own rejection code is 0, so the dialog has to supply the 2 for both ways of
        // leaving.
        EXPECT_EQ(dialog.exec(), 2);
    }
}

TEST(PellanDialogs, SetStatusReturnsThePreviousText) {
    CStatusDlg status;
    status.show();
    // The label starts empty, so the first call returns an empty string. Returning the old text
    // lets a caller put it back later.
    EXPECT_EQ(status.SetStatus("Removing registry entries"), "");
    EXPECT_EQ(status.SetStatus("Removing inf files"), "Removing registry entries");
    EXPECT_EQ(LabelText(&status, "status"), "Removing inf files");
}

TEST(PellanDialogs, QtUiAnswersFromTheMessageBoxes) {
    CPellanDlg owner;
    QtPellanUi ui(&owner);
    for (auto [button, answer] : {std::pair{QMessageBox::Yes, driverinst::PellanUi::Answer::Yes},
                                  std::pair{QMessageBox::No, driverinst::PellanUi::Answer::No}}) {
        // Queued first because ui.MessageBox does not return until a button is clicked; the click
        // then decides the answer.
        OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "USB Driver");
            EXPECT_EQ(box->text(), "Would you like to remove USB driver?");
            box->button(button)->click();
        });
        EXPECT_EQ(ui.MessageBox("Would you like to remove USB driver?", "USB Driver", driverinst::PellanUi::Icon::None,
                                driverinst::PellanUi::Buttons::YesNo),
                  answer);
    }
    ui.ShowStatus();
    ASSERT_NE(ui.StatusDialog(), nullptr);
    EXPECT_TRUE(ui.StatusDialog()->isVisible());
    // Goes through the interface to the status window and hands back the window's previous text,
    // empty at first.
    EXPECT_EQ(ui.SetStatus("Installing zusb.inf ..."), "");
    EXPECT_EQ(ui.SetStatus("Installing zser.inf ..."), "Installing zusb.inf ...");
}

}  // namespace

// Widgets cannot be created without a QApplication, so the tests need this main. GoogleTest reads
// the arguments first and removes its own flags, leaving the rest for Qt.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests runs this too, outside CTest's environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is chosen when this object is built, so the variable must be set before it. It
    // has to live until the tests have ended.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
