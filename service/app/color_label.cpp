/*
 * Draws a label whose text and background can each have a fixed colour or blink between two. Both
 * blinks share one timer and one phase, so they change together. Colours are kept as words and
 * resolved against the palette only when needed, so system colours follow a palette change. The
 * timer runs only while the label is visible and something blinks; showing and hiding start and
 * stop it.
 */
#include "color_label.h"

#include <QPainter>
#include <QPalette>
#include <QTimerEvent>

#include "quiltor/color_word.h"

namespace {

// The system colour indexes through the label's own palette; any other index reads as the
// window text, the colour a static control's text has by default.
QPalette::ColorRole RoleOf(int index) {
    switch (index) {
        case quiltor::kColorWindow: return QPalette::Base;
        case quiltor::kColorBtnFace: return QPalette::Button;
        case quiltor::kColorBtnText: return QPalette::ButtonText;
        default: return QPalette::WindowText;
    }
}

uint32_t WordOf(const QColor& colour) {
    return quiltor::ColorWord(static_cast<uint8_t>(colour.red()), static_cast<uint8_t>(colour.green()),
                              static_cast<uint8_t>(colour.blue()));
}

}  // namespace

CColorLabel::CColorLabel(QWidget* parent)
    : QLabel(parent),
      textColor_(quiltor::kNoColor),
      textBlink_{quiltor::kNoColor, quiltor::kNoColor},
      backgroundColor_(quiltor::kNoColor),
      backgroundBlink_{quiltor::kNoColor, quiltor::kNoColor} {
    // The engine's texts are shown as they are, never read as markup.
    setTextFormat(Qt::PlainText);
}

CColorLabel::~CColorLabel() { StopTimer(); }

void CColorLabel::SetTextColor(uint32_t colour) {
    textColor_ = colour;
    update();
}

// Does not repaint: a new pair shows at the next paint, such as the next blink step.
void CColorLabel::SetTextBlinkColors(uint32_t colour0, uint32_t colour1) {
    textBlink_[0] = colour0;
    textBlink_[1] = colour1;
}

// Bit 1 blinks the text and bit 2 the background; parts not named keep their state. An interval of
// 0 or less keeps the current one. A new interval needs a new timer, but the phase goes on. On a
// hidden label only the flags are set, and showEvent starts the timer.
void CColorLabel::StartBlink(int flags, int intervalMs) {
    if (flags & 1) textBlinking_ = true;
    if (flags & 2) backgroundBlinking_ = true;
    if (intervalMs > 0) {
        intervalMs_ = intervalMs;
        KillBlinkTimer();
    }
    if (isVisible()) StartTimerIfNeeded();
}

void CColorLabel::StopBlink(int flags) {
    if (flags & 1) textBlinking_ = false;
    if (flags & 2) backgroundBlinking_ = false;
    // The timer is shared, so it stops only when neither part blinks. With flags 1 while both
    // blink, the background goes on.
    if (timerId_ != 0 && !textBlinking_ && !backgroundBlinking_) {
        StopTimer();
        update();
    }
}

uint32_t CColorLabel::CurrentTextWord() const { return textBlinking_ ? textBlink_[phase_] : textColor_; }

uint32_t CColorLabel::CurrentBackgroundWord() const {
    return backgroundBlinking_ ? backgroundBlink_[phase_] : backgroundColor_;
}

// A word holds red in the low byte, then green, then blue: 0x0000FF is pure red. A word without a
// colour gives an invalid QColor, which the callers test for.
QColor CColorLabel::Resolve(uint32_t word) const {
    const auto rgb = quiltor::ResolveColor(word, [this](int index) { return WordOf(palette().color(RoleOf(index))); });
    if (!rgb) return {};
    return QColor(static_cast<int>(*rgb & 0xFF), static_cast<int>((*rgb >> 8) & 0xFF), static_cast<int>((*rgb >> 16) & 0xFF));
}

QColor CColorLabel::PaintedTextColor() const {
    const QColor text = Resolve(CurrentTextWord());
    if (text.isValid()) return text;
    // Both without colour: the defaults apply. A background of its own needs a text colour to match.
    if (!Resolve(CurrentBackgroundWord()).isValid()) return {};
    return Resolve(quiltor::SystemColorWord(quiltor::kColorWindowText));
}

// Without a colour the background is the parent's, as a transparent static control's would be.
QColor CColorLabel::PaintedBackgroundColor() const { return Resolve(CurrentBackgroundWord()); }

void CColorLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    if (const QColor background = PaintedBackgroundColor(); background.isValid())
        painter.fillRect(contentsRect(), background);
    const QColor pen = PaintedTextColor();
    // An invalid colour falls back to the label's usual foreground role.
    painter.setPen(pen.isValid() ? pen : palette().color(foregroundRole()));
    painter.setFont(font());
    int flags = static_cast<int>(alignment());
    if (wordWrap()) flags |= Qt::TextWordWrap;
    const int m = margin();
    painter.drawText(contentsRect().adjusted(m, m, -m, -m), flags, text());
}

void CColorLabel::timerEvent(QTimerEvent* event) {
    // Timers that are not the blink timer belong to the base class.
    if (timerId_ == 0 || event->timerId() != timerId_) {
        QLabel::timerEvent(event);
        return;
    }
    if (!textBlinking_ && !backgroundBlinking_) return;
    // Switches between 0 and 1, the index into both colour pairs.
    phase_ ^= 1;
    update();
}

void CColorLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    StartTimerIfNeeded();
}

void CColorLabel::hideEvent(QHideEvent* event) {
    StopTimer();
    QLabel::hideEvent(event);
}

// Does nothing while a timer runs, so repeated calls cannot start a second one.
void CColorLabel::StartTimerIfNeeded() {
    if (timerId_ == 0 && (textBlinking_ || backgroundBlinking_)) timerId_ = startTimer(intervalMs_);
}

// Keeps the phase, unlike StopTimer, which returns to the first colour of each pair.
void CColorLabel::KillBlinkTimer() {
    if (timerId_ != 0) killTimer(timerId_);
    timerId_ = 0;
}

void CColorLabel::StopTimer() {
    KillBlinkTimer();
    phase_ = 0;
}
