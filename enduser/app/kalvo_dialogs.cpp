/*
 * Shows the licence, close and about dialogs. The first two draw their own text and buttons: mouse
 * and key events go to a model, which decides what is chosen or pressed and whether the dialog
 * ends, and the widget then repaints from the model's state. Their texts come by line number from
 * the shared UI data, which also says whether the language runs right to left. The about box uses
 * ordinary labels and a push button with fixed texts.
 */
#include "kalvo_dialogs.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "enduser/ui_shared.h"
#include "language_ui.h"
#include "paint_util.h"

using namespace enduser;

namespace {

// CustomizeWindowHint turns off the default decorations, so only the hints listed here apply: a
// title, a close button and staying on top.
constexpr Qt::WindowFlags kTopmostDialog =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

// A QRect built from two points includes both corners, so a box from 0 to 9 is 10 pixels wide.
QRect ToQRect(const Box& box) { return QRect(QPoint(box.left, box.top), QPoint(box.right, box.bottom)); }

QString LineText(const UiShared& shared, int line) { return QString::fromStdString(shared.Line(line)); }

void UseDialogFace(QDialog* dialog) {
    QPalette palette = dialog->palette();
    palette.setColor(QPalette::Window, ToQColor(kColorDialogFace));
    dialog->setPalette(palette);
    dialog->setAutoFillBackground(true);
}

QPoint PressPoint(const QMouseEvent* event) { return event->position().toPoint(); }

// Dialog units of the about box's template: about 1.5 pixels each.
int Dlu(int units) { return (units * 3 + 1) / 2; }

}  // namespace

CDialogLic::CDialogLic(UiShared& shared, QWidget* parent)
    : QDialog(parent, kTopmostDialog),
      shared_(shared),
      rightToLeft_(shared.RightToLeft()),
      model_(shared.licenseAgreed, rightToLeft_),
      agree_(new QRadioButton(this)),
      disagree_(new QRadioButton(this)) {
    setWindowTitle("License");
    setFixedSize(license::kWidth, license::kHeight);
    UseDialogFace(this);
    const LicenseLayout& layout = model_.layout();
    for (auto [radio, at, name] : {std::tuple{agree_, layout.agreeRadio, "agree"},
                                   std::tuple{disagree_, layout.disagreeRadio, "disagree"}}) {
        radio->setObjectName(name);
        // Qt refuses to uncheck the checked button of an exclusive group. Without this, Changed()
        // could not copy every state of the model, such as neither button chosen.
        radio->setAutoExclusive(false);
        // The dialog keeps the keyboard: Tab and Enter are its own.
        radio->setFocusPolicy(Qt::NoFocus);
        radio->setGeometry(at.x, at.y, license::kRadioSize, license::kRadioSize);
        radio->lower();
    }
    // A click has already switched the button itself by now; Changed() then sets both buttons from
    // the model. setChecked does not emit clicked, so this cannot loop.
    connect(agree_, &QRadioButton::clicked, this, [this] {
        model_.ChooseAgree();
        Changed();
    });
    connect(disagree_, &QRadioButton::clicked, this, [this] {
        model_.ChooseDisagree();
        Changed();
    });
    Changed();
}

// Must follow each change of the model. The radio buttons repaint themselves, so only the area of
// the Continue button, which is drawn by hand, is marked for repainting.
void CDialogLic::Changed() {
    agree_->setChecked(model_.agreeChecked());
    disagree_->setChecked(model_.disagreeChecked());
    update(ToQRect(license::kContinueRepaint));
}

// Any other value leaves the dialog open, so callers can pass on each result of the model
// unchecked.
void CDialogLic::Finish(DialogEnd end) {
    if (end == DialogEnd::Ok) accept();
    else if (end == DialogEnd::Cancel) reject();
}

// Tab is caught here because QWidget::event treats it as a focus move before keyPressEvent would
// see it. The event still goes on to the base class, where the radio buttons take no focus.
bool CDialogLic::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            model_.Tab();
            Changed();
        }
    }
    return QDialog::event(event);
}

// Enter and Escape do not reach QDialog, which would close the dialog on Escape by itself. The
// model decides whether either of them ends it.
void CDialogLic::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: Finish(model_.Enter()); break;
        case Qt::Key_Escape: Finish(model_.Escape()); break;
        default: QDialog::keyPressEvent(event);
    }
}

void CDialogLic::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    const QPoint at = PressPoint(event);
    model_.MouseDown(at.x(), at.y());
    Changed();
}

// The result is kept while the button is redrawn, and the dialog ends last. MouseUp must be called
// just once for each release, since it changes the model.
void CDialogLic::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mouseReleaseEvent(event);
    const QPoint at = PressPoint(event);
    const DialogEnd end = model_.MouseUp(at.x(), at.y());
    Changed();
    Finish(end);
}

void CDialogLic::paintEvent(QPaintEvent*) {
    const LicenseLayout& layout = model_.layout();
    QPainter painter(this);
    painter.setFont(UiFont(shared_, 16));
    painter.setPen(Qt::black);
    DrawTextAt(painter, license::kTitle.x, license::kTitle.y, TextAnchor::Centre,
               LineText(shared_, license::kTitleLine), rightToLeft_);
    // The white box is filled before the licence text is drawn, or it would cover it. The sunken
    // edges come last and lie on top of both.
    const Area& box = license::kTextBox;
    painter.fillRect(box.x, box.y, box.width, box.height, Qt::white);
    const TextAnchor labelAnchor = layout.rightAligned ? TextAnchor::Right : TextAnchor::Left;
    DrawTextAt(painter, layout.agreeLabel.x, layout.agreeLabel.y, labelAnchor, LineText(shared_, license::kAgreeLine),
               rightToLeft_);
    DrawTextAt(painter, layout.disagreeLabel.x, layout.disagreeLabel.y, labelAnchor,
               LineText(shared_, license::kDisagreeLine), rightToLeft_);
    // Continue stays grey until agree or disagree is chosen.
    painter.setPen(model_.choiceMade() ? Qt::black : ToQColor(kColorLight));
    DrawTextAt(painter, license::kContinueLabel.x, license::kContinueLabel.y, TextAnchor::Centre,
               LineText(shared_, license::kContinueLine), rightToLeft_);
    DrawButtonFrames(painter, license::kContinueOuter, license::kContinueInner, model_.continuePressed());
    painter.setFont(UiFont(shared_, 14));
    painter.setPen(Qt::black);
    // The last line is included. These lines share the anchor of the radio labels, so in a
    // right-aligned layout they end at textX instead of starting there.
    for (int line = license::kFirstTextLine; line <= license::kLastTextLine; ++line) {
        DrawTextAt(painter, layout.textX, license::TextLineY(line), labelAnchor, LineText(shared_, line),
                   rightToLeft_);
    }
    Draw3dRect(painter, license::kSunkenOuter, kColorShadow, kColorWhite);
    Draw3dRect(painter, license::kSunkenInner, kColorBlack, kColorLight);
}

CDialogClose::CDialogClose(UiShared& shared, QWidget* parent) : QDialog(parent, kTopmostDialog), shared_(shared) {
    setWindowTitle("Close");
    setFixedSize(closedlg::kWidth, closedlg::kHeight);
    UseDialogFace(this);
}

// Escape needs no case of its own, because QDialog rejects on it.
void CDialogClose::keyPressEvent(QKeyEvent* event) {
    // Enter ends it as its hidden OK button would; Escape as its hidden Cancel.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) accept();
    else QDialog::keyPressEvent(event);
}

void CDialogClose::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    const QPoint at = PressPoint(event);
    model_.MouseDown(at.x(), at.y());
    update(ToQRect(closedlg::kButtonRepaint));
}

void CDialogClose::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mouseReleaseEvent(event);
    const QPoint at = PressPoint(event);
    // Only a release that the model answers with Ok closes the dialog. The button is marked for
    // repainting either way, so that it does not stay pressed.
    const bool end = model_.MouseUp(at.x(), at.y()) == DialogEnd::Ok;
    update(ToQRect(closedlg::kButtonRepaint));
    if (end) accept();
}

void CDialogClose::paintEvent(QPaintEvent*) {
    // Asked at each paint, while the licence dialog fixes the direction when it is built.
    const bool rightToLeft = shared_.RightToLeft();
    QPainter painter(this);
    painter.setFont(UiFont(shared_, 16));
    painter.setPen(Qt::black);
    // The three messages are consecutive lines of the language data, starting at kFirstLine.
    for (int i = 0; i < 3; ++i) {
        DrawTextAt(painter, closedlg::kLines[i].x, closedlg::kLines[i].y, TextAnchor::Centre,
                   LineText(shared_, closedlg::kFirstLine + i), rightToLeft);
    }
    DrawTextAt(painter, closedlg::kButtonLabel.x, closedlg::kButtonLabel.y, TextAnchor::Centre,
               LineText(shared_, closedlg::kButtonLine), rightToLeft);
    DrawButtonFrames(painter, closedlg::kButtonOuter, closedlg::kButtonInner, model_.pressed());
}

// Unlike the other two dialogs, this one does not stay on top of other windows.
CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle("About Zelq Velmora Kalvo");
    // Dlu rounds half pixels up: 235 units give (705 + 1) / 2 = 353 pixels and 82 give 123.
    setFixedSize(Dlu(235), Dlu(82));
    // "MS Shell Dlg" 8 is about 11 pixels high.
    QFont font = this->font();
    font.setPixelSize(11);
    setFont(font);
    auto* icon = new QLabel(this);
    icon->setObjectName("icon");
    icon->setPixmap(KalvoIcon(32));
    // The position is in dialog units, 288 and 27 pixels, but the size stays at 32 pixels to match
    // the icon, which is not scaled.
    icon->setGeometry(Dlu(192), Dlu(18), 32, 32);
    // Positions are in dialog units. Each label is 8 units high, which gives 12 pixels and just
    // holds the 11 pixel font.
    struct Static { const char* text; int x, y; };
    for (const Static& s : {Static{"Zelq Velmora Kalvo Version 3.22", 6, 6}, Static{"R40 / R40C / RT40", 12, 24},
                            Static{"TM12", 12, 36}, Static{"WPK31", 12, 49}}) {
        auto* label = new QLabel(s.text, this);
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(Dlu(s.x), Dlu(s.y), Dlu(151), Dlu(8));
    }
    auto* ok = new QPushButton("OK", this);
    ok->setGeometry(Dlu(174), Dlu(54), Dlu(50), Dlu(16));
    // As the default button it is also pressed by Enter. Like the labels, it belongs to the dialog
    // and is deleted with it.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
