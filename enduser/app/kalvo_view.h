#pragma once
// The view of the wizard: the skin picture over its whole area and the page of the current state
// on it, the language list and the progress bar, timer 1, and the mouse and keys handed to the
// wizard. It carries out what the wizard asks; the engine threads reach it only through queued
// calls.
#include <QString>
#include <QTimer>
#include <QWidget>

#include "enduser/engine_glue.h"
#include "enduser/wizard.h"
#include "language_ui.h"
#include "skin_picture.h"

class CKalvoDoc;
class QComboBox;
class QLabel;
class QProgressBar;

namespace enduser {
struct UiShared;
}

class CKalvoView : public QWidget, public enduser::WizardHost {
    Q_OBJECT

public:
    CKalvoView(enduser::UiShared& shared, CKalvoDoc* document, QWidget* parent = nullptr);
    ~CKalvoView() override;

    // The engine threads the wizard starts; without them (the frame's own tests) nothing starts.
    void SetEngineGlue(enduser::EngineGlue* glue) { glue_ = glue; }
    // Panes 1 and 2 of the frame's status bar, which show the version texts.
    void SetStatusPanes(QLabel* newPane, QLabel* phonePane);

    // The first update: the default skin, the controls hidden, timer 1.
    void OnInitialUpdate();
    void OnTimer();
    // Enter and Tab of the frame's accelerators.
    void OnStartCommand();
    void OnToggleFocus();
    // An engine thread ended in this state (on the UI thread, queued by ThreadEndPosterFor).
    void OnEngineThreadMessage(int reportedState);
    // A line of the trace, ended by "\r\n", when tracing is on.
    void Trace(const QString& text);
    // The controls of the current page and the status panes; after every event, and by whoever
    // changed the state itself.
    void SyncPage();

    CSkinPicture& picture() { return picture_; }
    const enduser::KalvoWizard& wizard() const { return wizard_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QComboBox* languageList() const { return languageList_; }
    bool timerActive() const { return timer_.isActive(); }

    // WizardHost.
    void PostCloseMainWindow() override;
    void InvalidateAll() override;
    void Invalidate(const enduser::Rect& strip) override;
    void SetTimerPeriod(int milliseconds) override;
    void KillTimer() override;
    void SetProgressBarPosition(int position) override;
    void ShowProgressBar() override;
    void FocusLanguageList() override;
    void FocusProgressBar() override;
    void FillLanguageList() override;
    bool ApplyChosenLanguage() override;
    void ShowAgreementDialog() override;
    void LoadSkin(int pictureId) override;
    void StartInitThread() override;
    void StartTransThread() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void ApplyControls(int state, const enduser::PageSpec& page);
    void ShowStatusTexts();
    void OnLanguageActivated();

    enduser::UiShared& shared_;
    CKalvoDoc* document_;
    CSkinPicture picture_;
    enduser::LanguageUi language_;
    enduser::KalvoWizard wizard_;
    enduser::EngineGlue* glue_ = nullptr;
    QTimer timer_;
    QProgressBar* progressBar_;
    QComboBox* languageList_;
    QLabel* statusPanes_[2] = {nullptr, nullptr};
    int controlsState_ = -1;  // the state whose controls are shown
    bool shown_ = false;
};

// What the engine glue calls when a thread ends: a queued call of the view's handler, since it
// runs on the worker. The view must outlive the workers (they are joined before it goes).
enduser::ThreadEndPoster ThreadEndPosterFor(CKalvoView* view);
