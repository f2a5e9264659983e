// The view's wiring on the offscreen platform: the engine threads' end comes queued onto the UI
// thread, page 2's start button runs the agreement, the timer repaints only its strips, the
// controls follow the page, and the status panes show the version texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPaintEvent>
#include <QProgressBar>
#include <QRegion>
#include <QTest>

#include <mutex>
#include <thread>

#include "enduser/ui_shared.h"
#include "enduser/wizard_pages.h"
#include "kalvo_dialogs.h"
#include "kalvo_ui_test_util.h"
#include "kalvo_view.h"

namespace {

using enduser::ButtonId;
using kalvotest::ShownFrame;

QRect ToQRect(const enduser::Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// What the view was asked to paint, event by event.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget* view) : view_(view) { view->installEventFilter(this); }
    ~PaintRecorder() override { view_->removeEventFilter(this); }
    QRegion painted;
    int events = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(event)->region();
            ++events;
        }
        return false;
    }

private:
    QWidget* view_;
};

// Lets pending updates be painted.
void Flush() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

TEST(KalvoView, AThreadEndFromAWorkerArrivesQueuedOnTheUiThread) {
    kalvotest::InTempFolder folder;
    ShownFrame f;
    f.Enter(enduser::kStateInitialising);
    f.view()->SetTimerPeriod(enduser::kInitTimerMs);
    const enduser::ThreadEndPoster post = ThreadEndPosterFor(f.view());
    // As the initialisation thread ends: the state first, then the message.
    std::thread worker([&] {
        f.shared.state = enduser::kStateLanguage;
        post(enduser::kStateLanguage);
    });
    worker.join();
    // Nothing ran on the worker: the list is still empty and timer 1 runs.
    EXPECT_EQ(f.view()->languageList()->count(), 0);
    EXPECT_TRUE(f.view()->timerActive());
    QCoreApplication::processEvents();
    // On the UI thread: the timer stopped (a stop from another thread would not), the list filled and shown.
    EXPECT_FALSE(f.view()->timerActive());
    EXPECT_GT(f.view()->languageList()->count(), 20);
    EXPECT_TRUE(f.view()->languageList()->isVisible());
}

TEST(KalvoView, TheStartButtonRunsTheAgreementAndAgreeingMovesToTheWarning) {
    struct Case {
        const char* name;
        bool agree;
        int state;
    };
    const Case cases[] = {{"agreed", true, enduser::kStateWarning}, {"declined", false, enduser::kStateLanguage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kalvotest::InTempFolder folder;
        ShownFrame f;
        f.Enter(enduser::kStateLanguage);
        f.view()->OnEngineThreadMessage(enduser::kStateLanguage);
        bool shown = false;
        kalvotest::OnNextModal([&](QWidget* modal) {
            auto* dialog = dynamic_cast<CDialogLic*>(modal);
            if (!dialog) {
                if (modal) static_cast<QDialog*>(modal)->reject();
                return;
            }
            shown = true;
            // Tab once chooses disagree, twice agree; Enter continues with the choice.
            QTest::keyClick(dialog, Qt::Key_Tab);
            if (c.agree) QTest::keyClick(dialog, Qt::Key_Tab);
            QTest::keyClick(dialog, Qt::Key_Return);
        });
        kalvotest::ClickButton(f.view(), ButtonId::Single);
        EXPECT_TRUE(shown);
        EXPECT_EQ(f.shared.licenseAgreed.load(), c.agree ? 1 : 0);
        EXPECT_EQ(f.shared.state.load(), c.state);
        // The list goes with page 2.
        EXPECT_EQ(f.view()->languageList()->isVisible(), !c.agree);
    }
}

TEST(KalvoView, TimerTicksRepaintOnlyTheirStrips) {
    struct Case {
        const char* name;
        int state;
        enduser::Rect strip;
    };
    const Case cases[] = {
        {"percentage", enduser::kStateTransferring, enduser::kPercentStrip},
        {"blinking wait text", enduser::kStateSearching, enduser::kWaitTextStrip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kalvotest::InTempFolder folder;
        ShownFrame f;
        f.shared.progress = 10.0f;
        f.Enter(c.state);
        f.view()->OnTimer();  // the bar shows on the first tick
        Flush();
        PaintRecorder recorder(f.view());
        f.shared.progress = 55.0f;
        f.view()->OnTimer();
        Flush();
        EXPECT_GT(recorder.events, 0);
        EXPECT_TRUE(recorder.painted.contains(ToQRect(c.strip))) << recorder.painted.boundingRect().y();
        // Text lines of the page lie above the strips; none of them was painted again.
        EXPECT_FALSE(recorder.painted.intersects(QRect(0, 0, f.view()->width(), 390)));
    }
}

TEST(KalvoView, ControlsFollowThePage) {
    struct Step {
        int state;
        bool list;
        bool bar;
    };
    const Step steps[] = {
        {enduser::kStateInitialising, false, false}, {enduser::kStateLanguage, true, false},
        {enduser::kStateWarning, false, false},      {enduser::kStateSearching, false, false},
        {enduser::kStateTransferring, false, true},  {enduser::kStateEnd, false, false},
    };
    kalvotest::InTempFolder folder;
    ShownFrame f;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        f.Enter(step.state);
        if (step.state == enduser::kStateTransferring) f.view()->OnTimer();
        EXPECT_EQ(f.view()->languageList()->isVisible(), step.list);
        EXPECT_EQ(f.view()->progressBar()->isVisible(), step.bar);
    }
    // The bar shows the truncated percentage.
    f.shared.progress = 63.9f;
    f.Enter(enduser::kStateTransferring);
    f.view()->OnTimer();
    EXPECT_EQ(f.view()->progressBar()->value(), 63);
}

TEST(KalvoView, StatusPanesShowTheVersionTextsOnceTheEngineReportedThem) {
    kalvotest::InTempFolder folder;
    ShownFrame f;
    f.Enter(enduser::kStateSearching);
    {
        std::lock_guard<std::mutex> lock(f.shared.stringsLock);
        f.shared.packageModel = "KV-6275";
        f.shared.packageVersion = "KALVO.04.20";
        f.shared.phoneModel = "KV-6275";
        f.shared.phoneVersion = "KV-6275.0410";
    }
    f.view()->OnTimer();
    EXPECT_EQ(f.frame.pane(1)->text(), " ");
    EXPECT_EQ(f.frame.pane(2)->text(), " ");
    f.shared.statusInfoShown = 1;
    f.view()->OnTimer();
    EXPECT_EQ(f.frame.pane(1)->text(), " New: KV-6275 KALVO.04.20");
    EXPECT_EQ(f.frame.pane(2)->text(), " Phone: KV-6275 KV-6275.0410");
}

// Tab on page 2 moves the keyboard between the start button and the list; with the start button
// focused the arrow keys no longer reach the list.
TEST(KalvoView, TabOnTheLanguagePageMovesTheKeyboardBetweenButtonAndList) {
    kalvotest::InTempFolder folder;
    ShownFrame f;
    QApplication::setActiveWindow(&f.frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.frame));
    f.Enter(enduser::kStateLanguage);
    f.view()->OnEngineThreadMessage(enduser::kStateLanguage);
    QComboBox* list = f.view()->languageList();
    QTest::keyClick(f.view(), Qt::Key_Tab);
    EXPECT_TRUE(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Tab);
    EXPECT_FALSE(list->hasFocus());
    EXPECT_FALSE(f.view()->wizard().flags().focusFlag);
}

TEST(KalvoView, TheButtonCursorShowsOnlyOverAButtonOfThePage) {
    kalvotest::InTempFolder folder;
    ShownFrame f;
    f.Enter(enduser::kStateConnect);
    const enduser::ButtonGeometry& single = enduser::Geometry(ButtonId::Single);
    QTest::mouseMove(f.view(), QPoint(single.hitLeft + 5, single.hitTop + 5));
    EXPECT_EQ(f.view()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(f.view(), QPoint(single.hitLeft - 20, single.hitTop + 5));
    EXPECT_EQ(f.view()->cursor().shape(), Qt::ArrowCursor);
}

}  // namespace
