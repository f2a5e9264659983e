// The agreement, close and about dialogs on the offscreen platform: places, clicks and keys.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_test_texts.h"

namespace {

using kalvotest::Look;

// Neither 0 nor 1, the two answers a dialog can store, so a test can tell "nothing written" from
// "disagreed".
constexpr int kUntouched = 7;

// The shared state a dialog is built on, with the look's texts loaded and the answer preset.
// Declare it before the dialog, so that it is destroyed after it.
struct Shown {
    explicit Shown(Look look) {
        kalvotest::SetTexts(shared, look);
        shared.licenseAgreed = kUntouched;
    }
    enduser::UiShared shared;
};

// Right to left moves only the agree button, from x 10 to x 405; the disagree button stays at 210
// in all three looks. Neither may be checked at the start, since the user has to make the choice.
TEST(DialogLic, WindowAndRadiosByDirection) {
    struct Case { Look look; QRect agree; QRect disagree; };
    for (const Case& c : {Case{Look::English, {10, 313, 15, 15}, {210, 313, 15, 15}},
                          Case{Look::Chinese, {10, 313, 15, 15}, {210, 313, 15, 15}},
                          Case{Look::Hebrew, {405, 313, 15, 15}, {210, 313, 15, 15}}}) {
        SCOPED_TRACE(kalvotest::LookName(c.look));
        Shown s(c.look);
        CDialogLic dialog(s.shared);
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), "License");
        EXPECT_EQ(dialog.size(), QSize(438, 400));
        EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(dialog.agreeRadio()->geometry(), c.agree);
        EXPECT_EQ(dialog.disagreeRadio()->geometry(), c.disagree);
        EXPECT_TRUE(dialog.agreeRadio()->isVisible());
        EXPECT_FALSE(dialog.agreeRadio()->isChecked());
        EXPECT_FALSE(dialog.disagreeRadio()->isChecked());
    }
}

// A step of the user: a click at a point, a press and a release at two points, a click on a
// radio button, or a key.
struct Step {
    enum Kind { Click, PressRelease, AgreeRadio, DisagreeRadio, Key } kind;
    // The press point, in the dialog's coordinates; the release point below serves PressRelease
    // only. Qt takes a null point as the widget's centre, so a step at (0, 0) would not hit the
    // corner.
    QPoint at{};
    QPoint to{};
    Qt::Key key = Qt::Key_unknown;
};
Step ClickAt(int x, int y) { return {Step::Click, {x, y}}; }
Step Drag(int x, int y, int x2, int y2) { return {Step::PressRelease, {x, y}, {x2, y2}}; }
Step KeyStep(Qt::Key key) { return {Step::Key, {}, {}, key}; }

// Points and keys go to the dialog itself, which has to work out what lies under them or what the
// key means. The two radio steps go straight to the child widget and hit its centre, so they test
// the buttons' own handling of a click.
void Play(CDialogLic& dialog, const Step& step) {
    switch (step.kind) {
        case Step::Click: QTest::mouseClick(&dialog, Qt::LeftButton, {}, step.at); break;
        case Step::PressRelease:
            QTest::mousePress(&dialog, Qt::LeftButton, {}, step.at);
            QTest::mouseRelease(&dialog, Qt::LeftButton, {}, step.to);
            break;
        case Step::AgreeRadio: QTest::mouseClick(dialog.agreeRadio(), Qt::LeftButton); break;
        case Step::DisagreeRadio: QTest::mouseClick(dialog.disagreeRadio(), Qt::LeftButton); break;
        case Step::Key: QTest::keyClick(&dialog, step.key); break;
    }
}

// The answer is written only when the dialog is accepted with a choice made; in every other row it
// stays 7. A click on continue without a choice leaves the dialog open, but Enter without one
// accepts it and still writes nothing. Tab picks disagree first and agree second, so Tab, Tab,
// Enter stores 1. Escape rejects and stores nothing even though agree is checked. Continue also
// needs the press on it: pressing at x 100 and releasing at 210 does nothing.
TEST(DialogLic, UserSteps) {
    enum class End { Open, Accepted, Rejected };
    struct Case { const char* name; Look look; std::vector<Step> steps; End end; int agreed; bool agree, disagree; };
    const Case cases[] = {
        {"continue before a choice", Look::English, {ClickAt(210, 350)}, End::Open, kUntouched, false, false},
        {"disagree label, continue", Look::English, {ClickAt(250, 320), ClickAt(210, 350)}, End::Accepted, 0, false,
         true},
        {"agree label, continue", Look::English, {ClickAt(60, 320), ClickAt(210, 350)}, End::Accepted, 1, true, false},
        {"agree radio, continue", Look::English, {Step{Step::AgreeRadio}, ClickAt(210, 350)}, End::Accepted, 1, true,
         false},
        {"agree radio twice stays agree", Look::English, {Step{Step::AgreeRadio}, Step{Step::AgreeRadio}}, End::Open,
         kUntouched, true, false},
        {"disagree radio", Look::Hebrew, {Step{Step::DisagreeRadio}}, End::Open, kUntouched, false, true},
        {"continue pressed outside", Look::English, {ClickAt(60, 320), Drag(100, 350, 210, 350)}, End::Open,
         kUntouched, true, false},
        {"right-hand agree label, right to left", Look::Hebrew, {ClickAt(350, 320), ClickAt(210, 350)},
         End::Accepted, 1, true, false},
        {"left-hand area, right to left", Look::Hebrew, {ClickAt(60, 320)}, End::Open, kUntouched, false, false},
        {"right-hand area, left to right", Look::English, {ClickAt(350, 320)}, End::Open, kUntouched, false, false},
        {"Tab once: disagree", Look::English, {KeyStep(Qt::Key_Tab)}, End::Open, kUntouched, false, true},
        {"Tab twice: agree", Look::English, {KeyStep(Qt::Key_Tab), KeyStep(Qt::Key_Tab)}, End::Open, kUntouched, true,
         false},
        {"Tab twice, Enter", Look::Chinese, {KeyStep(Qt::Key_Tab), KeyStep(Qt::Key_Tab), KeyStep(Qt::Key_Return)},
         End::Accepted, 1, true, false},
        {"Tab, Enter", Look::English, {KeyStep(Qt::Key_Tab), KeyStep(Qt::Key_Enter)}, End::Accepted, 0, false, true},
        {"Enter before a choice", Look::English, {KeyStep(Qt::Key_Return)}, End::Accepted, kUntouched, false, false},
        {"agree, Escape", Look::English, {ClickAt(60, 320), KeyStep(Qt::Key_Escape)}, End::Rejected, kUntouched, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown s(c.look);
        CDialogLic dialog(s.shared);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        for (const Step& step : c.steps) Play(dialog, step);
        // Visibility is asked first because a QDialog that has not finished already reports
        // Rejected as its result.
        const End end = dialog.isVisible() ? End::Open
                                           : dialog.result() == QDialog::Accepted ? End::Accepted : End::Rejected;
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(s.shared.licenseAgreed.load(), c.agreed);
        EXPECT_EQ(dialog.agreeRadio()->isChecked(), c.agree);
        EXPECT_EQ(dialog.disagreeRadio()->isChecked(), c.disagree);
    }
}

// Only the release point counts, unlike continue in the agreement dialog: a press at (10, 10)
// released at (180, 100) ends it, the reverse does not. The point (219, 100) lies just outside the
// button on the right and guards that edge.
TEST(DialogClose, EndsOnAReleaseOnItsButton) {
    struct Case { QPoint press; QPoint release; bool ends; };
    for (const Case& c : {Case{{180, 100}, {180, 100}, true}, Case{{10, 10}, {180, 100}, true},
                          Case{{180, 100}, {10, 10}, false}, Case{{219, 100}, {219, 100}, false}}) {
        Shown s(Look::English);
        CDialogClose dialog(s.shared);
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), "Close");
        EXPECT_EQ(dialog.size(), QSize(360, 150));
        EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
        QTest::mousePress(&dialog, Qt::LeftButton, {}, c.press);
        QTest::mouseRelease(&dialog, Qt::LeftButton, {}, c.release);
        EXPECT_EQ(!dialog.isVisible(), c.ends);
        // The release clears the pressed state whether or not it ended the dialog. The model can
        // still be read after the end because the dialog is only hidden, not destroyed.
        EXPECT_FALSE(dialog.model().pressed());
    }
}

// The dialog is opened with show() rather than exec(), so the test keeps control and can click OK
// itself.
TEST(AboutDlg, TextsAndOk) {
    CAboutDlg about;
    about.show();
    EXPECT_EQ(about.windowTitle(), "About Zelq Velmora Kalvo");
    QStringList texts;
    for (QLabel* label : about.findChildren<QLabel*>()) {
        // Labels without text, such as one that only carries a picture, are left out. The rest are
        // compared in the order findChildren returns them, so reordering the labels can fail the
        // test.
        if (!label->text().isEmpty()) texts << label->text();
    }
    EXPECT_EQ(texts, (QStringList{"Zelq Velmora Kalvo Version 3.22", "R40 / R40C / RT40", "TM12", "WPK31"}));
    ASSERT_FALSE(about.findChild<QLabel*>("icon")->pixmap().isNull());
    QPushButton* ok = about.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    // The OK button sits inside the box, right of the texts.
    EXPECT_TRUE(about.rect().contains(ok->geometry()));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
