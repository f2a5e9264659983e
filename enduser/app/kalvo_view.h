#pragma once
// The view of the wizard: the skin picture over its whole area, the trace and the languages set up
// when it is first shown. The wizard's pages paint on it.
#include <QString>
#include <QWidget>

#include "language_ui.h"
#include "skin_picture.h"

class CKalvoDoc;

namespace enduser {
struct UiShared;
}

class CKalvoView : public QWidget {
    Q_OBJECT

public:
    CKalvoView(enduser::UiShared& shared, CKalvoDoc* document, QWidget* parent = nullptr);

    // The first update: the default skin.
    void OnInitialUpdate();
    // Enter and Tab of the frame's accelerators.
    void OnStartCommand();
    void OnToggleFocus();
    // A line of the trace, ended by "\r\n", when tracing is on.
    void Trace(const QString& text);

    CSkinPicture& picture() { return picture_; }
    enduser::LanguageUi& language() { return language_; }

signals:
    void startCommand();
    void toggleFocus();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    [[maybe_unused]] enduser::UiShared& shared_;  // the wizard's pages read it
    CKalvoDoc* document_;
    CSkinPicture picture_;
    enduser::LanguageUi language_;
    bool shown_ = false;
};
