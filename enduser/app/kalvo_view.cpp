#include "kalvo_view.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>

#include "enduser/painted_button.h"
#include "enduser/skins.h"
#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "paint_util.h"

using namespace enduser;

namespace {

// The program's UI font: 16 pixels high as its windows count heights.
constexpr int kUiFontHeight = 16;

QRect ToQRect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// A smooth bar in the button colour on white, without a text.
QString ProgressBarStyle() {
    const QColor bar = ToQColor(kProgressBarColor), back = ToQColor(kProgressBarBackground);
    return QString("QProgressBar { border: 1px solid %1; background: %2; }"
                   " QProgressBar::chunk { background: %3; }")
        .arg(ToQColor(kColorShadow).name(), back.name(), bar.name());
}

void SetVisibility(QWidget* control, ControlShow show) {
    if (show != ControlShow::Unchanged) control->setVisible(show == ControlShow::Shown);
}

// Text on an opaque background: its cell filled with the panel colour first.
void DrawOpaqueText(QPainter& painter, const PageText& line, bool rightToLeft) {
    const QString text = QString::fromStdString(line.text);
    const QFontMetrics metrics(painter.font());
    const int width = metrics.horizontalAdvance(text);
    painter.fillRect(line.x - width / 2, line.y, width, metrics.height(), ToQColor(kColorPanel));
    DrawTextAt(painter, line.x, line.y, TextAnchor::Centre, text, rightToLeft);
}

}  // namespace

CKalvoView::CKalvoView(UiShared& shared, CKalvoDoc* document, QWidget* parent)
    : QWidget(parent),
      shared_(shared),
      document_(document),
      language_(shared, [](const std::string& text) { enduser::Trace(text); }),
      wizard_(shared, *this),
      progressBar_(new QProgressBar(this)),
      languageList_(new QComboBox(this)) {
    setObjectName("view");
    // Without a picture the pages stand on the plain panel colour.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ToQColor(kColorPanel));
    setPalette(palette);
    setAutoFillBackground(true);
    setMouseTracking(true);

    // The child controls, made once and hidden until a page shows them.
    progressBar_->setObjectName("progress");
    progressBar_->setGeometry(ToQRect(kProgressBarRect));
    progressBar_->setRange(0, 100);
    progressBar_->setTextVisible(false);
    progressBar_->setStyleSheet(ProgressBarStyle());
    progressBar_->hide();
    languageList_->setObjectName("languages");
    languageList_->setFocusPolicy(Qt::ClickFocus);
    languageList_->move(kLanguageListRect.left, kLanguageListRect.top);
    languageList_->resize(kLanguageListRect.width(), languageList_->sizeHint().height());
    languageList_->hide();
    // activated comes from the user only, as the list's selection-change notification does;
    // filling the list changes the index without it.
    connect(languageList_, &QComboBox::activated, this, &CKalvoView::OnLanguageActivated);

    timer_.setObjectName("timer1");
    connect(&timer_, &QTimer::timeout, this, &CKalvoView::OnTimer);
}

CKalvoView::~CKalvoView() = default;

void CKalvoView::SetStatusPanes(QLabel* newPane, QLabel* phonePane) {
    statusPanes_[0] = newPane;
    statusPanes_[1] = phonePane;
}

void CKalvoView::OnInitialUpdate() {
    picture_.LoadFromResource(kDefaultSkin);
    progressBar_->hide();
    languageList_->hide();
    wizard_.OnInitialUpdate();
    SyncPage();
}

void CKalvoView::OnTimer() {
    wizard_.OnTimer();
    SyncPage();
}

void CKalvoView::OnStartCommand() {
    wizard_.OnStartCommand();
    SyncPage();
}

void CKalvoView::OnToggleFocus() {
    wizard_.OnToggleFocus();
    SyncPage();
}

void CKalvoView::OnEngineThreadMessage(int reportedState) {
    wizard_.OnEngineThreadMessage(reportedState);
    SyncPage();
}

void CKalvoView::Trace(const QString& text) { enduser::Trace(text.toStdString()); }

void CKalvoView::OnLanguageActivated() {
    if (shared_.state.load() != kStateLanguage) return;
    if (!language_.SelectLanguage(languageList_)) Trace("Error on Combo Box select! (Language)");
    // The page's own texts follow the language at once.
    update();
}

void CKalvoView::SyncPage() {
    const int state = shared_.state.load();
    if (state != controlsState_) ApplyControls(state, BuildPage(shared_, wizard_.flags()));
    ShowStatusTexts();
}

void CKalvoView::ApplyControls(int state, const PageSpec& page) {
    controlsState_ = state;
    SetVisibility(languageList_, page.languageList);
    SetVisibility(progressBar_, page.progressBar);
}

void CKalvoView::ShowStatusTexts() {
    const std::optional<StatusTexts> texts = StatusPaneTexts(shared_);
    if (!texts || !statusPanes_[0] || !statusPanes_[1]) return;
    statusPanes_[0]->setText(QString::fromStdString(texts->newPane));
    statusPanes_[1]->setText(QString::fromStdString(texts->phonePane));
}

// --- WizardHost ----------------------------------------------------------------------------------

void CKalvoView::PostCloseMainWindow() {
    QWidget* frame = window();
    QMetaObject::invokeMethod(frame, [frame] { frame->close(); }, Qt::QueuedConnection);
}

void CKalvoView::InvalidateAll() { update(); }

void CKalvoView::Invalidate(const Rect& strip) { update(ToQRect(strip)); }

void CKalvoView::SetTimerPeriod(int milliseconds) { timer_.start(milliseconds); }

void CKalvoView::KillTimer() { timer_.stop(); }

void CKalvoView::SetProgressBarPosition(int position) { progressBar_->setValue(position); }

void CKalvoView::ShowProgressBar() { progressBar_->show(); }

void CKalvoView::FocusLanguageList() { languageList_->setFocus(Qt::TabFocusReason); }

// On page 2 the bar is hidden and takes no focus: the view takes it, so that the arrow keys stop
// changing the language once the start button shows the focus.
void CKalvoView::FocusProgressBar() {
    if (progressBar_->isVisible()) progressBar_->setFocus(Qt::TabFocusReason);
    else setFocus(Qt::TabFocusReason);
}

void CKalvoView::FillLanguageList() { language_.FillLanguageCombo(languageList_); }

bool CKalvoView::ApplyChosenLanguage() { return language_.SelectLanguage(languageList_); }

void CKalvoView::ShowAgreementDialog() {
    CDialogLic dialog(shared_, window());
    dialog.exec();
}

void CKalvoView::LoadSkin(int pictureId) { picture_.LoadFromResource(pictureId); }

void CKalvoView::StartInitThread() {
    if (glue_) glue_->StartInitThread();
}

void CKalvoView::StartTransThread() {
    if (glue_) glue_->StartTransThread();
}

// --- Events --------------------------------------------------------------------------------------

void CKalvoView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    enduser::OpenTrace();
    language_.Startup();
}

void CKalvoView::paintEvent(QPaintEvent*) {
    if (!document_) return;
    QPainter painter(this);
    picture_.Draw(painter, rect());
    const int state = shared_.state.load();
    const PageSpec page = wizard_.Paint();
    // Controls change outside painting; a state that moved on since the last event gets them next.
    if (state != controlsState_) QMetaObject::invokeMethod(this, [this] { SyncPage(); }, Qt::QueuedConnection);

    const bool rightToLeft = shared_.RightToLeft();
    painter.setFont(UiFont(shared_, kUiFontHeight));
    painter.setPen(Qt::black);
    for (const PageText& line : page.lines) {
        DrawTextAt(painter, line.x, line.y, TextAnchor::Centre, QString::fromStdString(line.text),
                   rightToLeft && !line.leftToRight);
    }
    if (page.waitText) DrawOpaqueText(painter, *page.waitText, rightToLeft);
    if (page.percentage) DrawOpaqueText(painter, *page.percentage, rightToLeft);

    const QColor fill = ToQColor(kColorButtonFill);
    painter.setPen(ToQColor(kColorWhite));
    for (const PageButton& button : page.buttons) {
        const ButtonGeometry& g = Geometry(button.id);
        DrawButtonFrames(painter, g.outer, g.inner, button.pressed);
        painter.fillRect(ToQRect(g.fill), fill);
        DrawTextAt(painter, g.labelX, g.labelY, TextAnchor::Centre, QString::fromStdString(button.label), rightToLeft);
    }
    if (page.focusFrame) {
        const Rect& r = Geometry(*page.focusFrame).focus;
        Draw3dRect(painter, {r.left, r.top, r.width(), r.height()}, kColorButtonFill, kColorButtonFill);
    }
}

void CKalvoView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const QPoint at = event->position().toPoint();
        wizard_.OnLButtonDown(at.x(), at.y());
        SyncPage();
    }
    QWidget::mousePressEvent(event);
}

void CKalvoView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const QPoint at = event->position().toPoint();
        // The start button of page 2 opens the agreement dialog from here, modally.
        wizard_.OnLButtonUp(at.x(), at.y());
        SyncPage();
    }
    QWidget::mouseReleaseEvent(event);
}

// The second press of a double click is no press of a button: a double click acts once, as
// two clicks on Continue would otherwise pass two pages.
void CKalvoView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CKalvoView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (wizard_.CursorOverButton(at.x(), at.y())) setCursor(Qt::PointingHandCursor);
    else unsetCursor();
    QWidget::mouseMoveEvent(event);
}

ThreadEndPoster ThreadEndPosterFor(CKalvoView* view) {
    return [view](int state) {
        QMetaObject::invokeMethod(view, [view, state] { view->OnEngineThreadMessage(state); }, Qt::QueuedConnection);
    };
}
