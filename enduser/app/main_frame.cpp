/*
 * Builds the fixed window around the view and decides whether it may go away. A close and a
 * session end both take the engine state through FrameDecisionState and put it to the frame rules;
 * a refused close opens a dialog, while an agreed one releases the instance guard and then lifts
 * the session block. A timer repeats the busy check between events.
 */
#include "main_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>

#include "enduser/frame_rules.h"
#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_view.h"
#include "paint_util.h"
#include "single_instance.h"

namespace {
constexpr int kPaneWidths[2] = {100, 150};
constexpr int kBusyPollMs = 100;
}  // namespace

CMainFrame::CMainFrame(enduser::UiShared& shared, CKalvoDoc* document, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint),
      shared_(shared),
      view_(new CKalvoView(shared, document, this)) {
    setWindowTitle(enduser::kKalvoTitle);
    setWindowIcon(QIcon(enduser::KalvoIcon(32)));
    setCentralWidget(view_);
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    // Panes 0 and 1 keep 100 and 150 pixels; pane 2, with stretch 1, takes the width that is left.
    for (int i = 0; i < 3; ++i) {
        panes_[i] = new QLabel(" ", bar);
        panes_[i]->setObjectName(QString("pane%1").arg(i));
        if (i < 2) panes_[i]->setFixedWidth(kPaneWidths[i]);
        bar->addWidget(panes_[i], i < 2 ? 0 : 1);
    }
    view_->SetStatusPanes(panes_[1], panes_[2]);
    // The bar keeps the height it asks for, so the view keeps exactly 433 pixels above it.
    bar->ensurePolished();
    bar->setFixedHeight(bar->sizeHint().height());
    setFixedSize(enduser::kFrameWidth, enduser::kFrameHeightAboveStatusBar + bar->height());

    // Each shortcut belongs to the frame and acts whichever child of it has the focus, so Tab
    // reaches the wizard instead of moving Qt's own focus.
    auto forward = [this](QKeySequence keys, auto handler) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, handler);
    };
    forward(QKeySequence(Qt::Key_Return), [this] { view_->OnStartCommand(); });
    forward(QKeySequence(Qt::Key_Enter), [this] { view_->OnStartCommand(); });
    forward(QKeySequence(Qt::Key_Tab), [this] { view_->OnToggleFocus(); });
    forward(QKeySequence(Qt::Key_F1), [this] { emit helpRequested(); });

    connect(&busyWatch_, &QTimer::timeout, this, &CMainFrame::SyncBusyState);
    busyWatch_.start(kBusyPollMs);
}

void CMainFrame::ActivateFrame() {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    // Qt places the client area; the window manager adds its frame around it.
    const enduser::FrameRect r = enduser::CentredFrameRect(free.x(), free.y(), free.width(), free.height(), 0,
                                                           statusBar()->height());
    setGeometry(r.left, r.top, r.width(), r.height());
}

bool CMainFrame::OnClose() {
    const enduser::CloseDecision decision = enduser::DecideClose(enduser::FrameDecisionState(shared_));
    if (!decision.allowed) {
        if (enduser::TracingOn()) WriteBreakTrace(decision.traceLine);
        // The decision is taken before the modal dialog, so work that ends while it is open still
        // leaves this close refused.
        CDialogClose dialog(shared_, this);
        dialog.exec();
        return false;
    }
    if (guard_) guard_->Release();
    if (enduser::TracingOn() && decision.traceLine) WriteBreakTrace(decision.traceLine);
    return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (OnClose()) {
        // Lifted at once, since no later poll is certain after the window has closed.
        session_.SetBusy(false);
        event->accept();
    } else {
        event->ignore();
    }
}

bool CMainFrame::OnQueryEndSession(bool mayInteract) {
    if (enduser::MayLogOff(enduser::FrameDecisionState(shared_))) return true;
    if (mayInteract) {
        CDialogClose dialog(shared_, this);
        dialog.exec();
    }
    if (enduser::TracingOn()) WriteBreakTrace(enduser::kLogOffDeniedTrace);
    return false;
}

// The state is read again in OnQueryEndSession: work that ends while permission is being asked for
// lets the session end without a dialog.
bool CMainFrame::OnSessionEnd(const std::function<bool()>& askToInteract) {
    if (enduser::MayLogOff(enduser::FrameDecisionState(shared_))) return true;
    return OnQueryEndSession(askToInteract());
}

void CMainFrame::SyncBusyState() { session_.SetBusy(enduser::IsBusyState(enduser::FrameDecisionState(shared_))); }

// The qualifier is needed: inside the class the bare name finds this member.
void CMainFrame::WriteBreakTrace(const QString& text) { enduser::WriteBreakTrace(text.toStdString()); }

void CMainFrame::RaiseFromOtherInstance() {
    // A minimised window has to be restored first; raising alone would leave it minimised.
    showNormal();
    raise();
    activateWindow();
}
