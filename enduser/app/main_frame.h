#pragma once
// The program's only window: a fixed, centred frame with a close box, the wizard's view and a
// three-pane status bar. It refuses to close, and the session to log off or suspend, while an
// engine thread identifies or writes the phone.
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <functional>

#include "session_guard.h"

class CKalvoDoc;
class CKalvoView;
class QLabel;

namespace enduser {
class SingleInstance;
struct UiShared;
}  // namespace enduser

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    CMainFrame(enduser::UiShared& shared, CKalvoDoc* document, QWidget* parent = nullptr);

    CKalvoView* view() const { return view_; }
    QLabel* pane(int index) const { return panes_[index]; }
    enduser::SessionGuard& sessionGuard() { return session_; }
    // Released once closing is allowed, so a copy started after that runs.
    void SetInstanceGuard(enduser::SingleInstance* guard) { guard_ = guard; }

    // Places the frame centred on its screen's free area.
    void ActivateFrame();
    // Whether the frame may close now; while busy the close dialog is shown instead.
    bool OnClose();
    // Log-off or shut-down: agreed outside the busy states; refused in them, after the close
    // dialog when the session lets the program ask.
    bool OnQueryEndSession(bool mayInteract);
    // The same asked by the session manager: the permission to interact is asked for only while
    // busy, since desktops list a program that asks as one holding up the log-off.
    bool OnSessionEnd(const std::function<bool()>& askToInteract);
    // The inhibitors follow the state; also polled, since engine threads change the state.
    void SyncBusyState();
    void WriteBreakTrace(const QString& text);
    // Another copy was started: this window comes to the front.
    void RaiseFromOtherInstance();

signals:
    void helpRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enduser::UiShared& shared_;
    CKalvoView* view_;
    QLabel* panes_[3];
    enduser::SingleInstance* guard_ = nullptr;
    enduser::SessionGuard session_;
    QTimer busyWatch_;
};
