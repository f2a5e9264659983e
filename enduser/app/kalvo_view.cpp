#include "kalvo_view.h"

#include <QPainter>

#include "enduser/painted_button.h"
#include "enduser/skins.h"
#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "paint_util.h"

CKalvoView::CKalvoView(enduser::UiShared& shared, CKalvoDoc* document, QWidget* parent)
    : QWidget(parent),
      shared_(shared),
      document_(document),
      language_(shared, [](const std::string& text) { enduser::Trace(text); }) {
    setObjectName("view");
    // Without a picture the pages stand on the plain panel colour.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, enduser::ToQColor(enduser::kColorPanel));
    setPalette(palette);
    setAutoFillBackground(true);
}

void CKalvoView::OnInitialUpdate() { picture_.LoadFromResource(enduser::kDefaultSkin); }

void CKalvoView::OnStartCommand() { emit startCommand(); }

void CKalvoView::OnToggleFocus() { emit toggleFocus(); }

void CKalvoView::Trace(const QString& text) { enduser::Trace(text.toStdString()); }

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
}
